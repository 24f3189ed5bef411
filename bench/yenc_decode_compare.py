#!/usr/bin/env python3
"""Decodes the same yEnc article files with Tarvik's decoder (bench/yenc_decode_bench) and with
python3-sabyenc's decoder, and prints the throughput of each in MB/s of encoded input and the ratio.

The articles (about 100 MiB: 128-character lines, 768,000-byte parts) are made with sabyenc's own
encoder into --dir, unless that folder already holds them. Rates are per CPU second of the decoding
thread, so that other work on the machine weighs less; wall-clock rates are printed beside them.

Usage: bench/yenc_decode_compare.py --bench BUILD/bench/yenc_decode_bench [--dir DIR] [--repeat N]
Needs Debian's python3 with python3-sabyenc (/usr/bin/python3 on Debian)."""

import argparse
import json
import os
import subprocess
import sys
import time
import zlib

PART_SIZE = 768_000
PARTS = 132


def make_articles(folder):
    import sabyenc3

    marker = os.path.join(folder, "complete")
    if os.path.exists(marker):
        return
    os.makedirs(folder, exist_ok=True)
    data = os.urandom(PART_SIZE * PARTS)
    total_crc = zlib.crc32(data)
    for number in range(1, PARTS + 1):
        chunk = data[(number - 1) * PART_SIZE:number * PART_SIZE]
        encoded, crc = sabyenc3.encode(chunk)
        begin = (number - 1) * PART_SIZE + 1
        article = b"=ybegin part=%d total=%d line=128 size=%d name=bench.bin\r\n" % (number, PARTS, len(data))
        article += b"=ypart begin=%d end=%d\r\n" % (begin, begin + len(chunk) - 1)
        article += encoded + b"\r\n"
        article += b"=yend size=%d part=%d pcrc32=%08x" % (len(chunk), number, crc)
        if number == PARTS:
            article += b" crc32=%08x" % total_crc
        article += b"\r\n"
        with open(os.path.join(folder, "part%03d.tmp" % number), "wb") as f:
            f.write(article)
    open(marker, "w").close()


def article_files(folder):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".tmp"))


def run_tarvik(bench, folder, repeat):
    output = subprocess.run(
        [bench, "--articles=" + folder, "--benchmark_filter=^Decode", "--benchmark_format=json",
         "--benchmark_repetitions=%d" % repeat, "--benchmark_min_time=1"],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    best = {}
    for entry in json.loads(output)["benchmarks"]:
        if entry.get("run_type") != "iteration" or "error_occurred" in entry:
            continue
        name = entry["run_name"].split("/min_time")[0]
        per_cpu = entry["bytes_per_second"]
        per_wall = per_cpu * entry["cpu_time"] / entry["real_time"]
        if name not in best or per_cpu > best[name][0]:
            best[name] = (per_cpu, per_wall)
    return best


def best_of(repeat, run):
    """Runs `run` `repeat` times; the rates (bytes per CPU second, per wall second) of the fastest."""
    best = None
    for _ in range(repeat):
        cpu_start, wall_start = time.thread_time(), time.perf_counter()
        encoded = run()
        cpu, wall = time.thread_time() - cpu_start, time.perf_counter() - wall_start
        rate = (encoded / cpu, encoded / wall)
        if best is None or rate[0] > best[0]:
            best = rate
    return best


def keep_heap_mapped():
    """sabyenc3 returns every decoded part in a new buffer. glibc would map and unmap each one, or
    trim the heap after it, and page faults would then cost sabyenc more than its decoding; a
    long-running downloader reaches a steady heap. Give it that heap from the start."""
    import ctypes

    libc = ctypes.CDLL("libc.so.6")
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_mmap_threshold, 64 << 20)
    libc.mallopt(m_trim_threshold, 1 << 30)


def run_sabyenc(files, repeat, output):
    """sabyenc3 over articles already in memory, and over the files with the same reads and writes
    as Tarvik's decoder does: each article read from its file, each part written at its offset."""
    import sabyenc3

    keep_heap_mapped()
    articles = []
    for path in files:
        with open(path, "rb") as f:
            articles.append(f.read())

    def in_memory():
        for article in articles:
            decoded, name, crc_correct = sabyenc3.decode_usenet_chunks([article])
            if not crc_correct:
                sys.exit("sabyenc reports a CRC error in " + name)
        return sum(len(a) for a in articles)

    def file_to_file():
        encoded = 0
        fd = os.open(output, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for path in files:
                with open(path, "rb") as f:
                    article = f.read()
                encoded += len(article)
                decoded, name, crc_correct = sabyenc3.decode_usenet_chunks([article])
                if not crc_correct:
                    sys.exit("sabyenc reports a CRC error in " + name)
                begin = int(article[article.index(b"=ypart begin=") + 13:].split(b" ", 1)[0])
                os.pwrite(fd, decoded, begin - 1)
        finally:
            os.close(fd)
        return encoded

    in_memory()  # warms the heap up
    return best_of(repeat, in_memory), best_of(repeat, file_to_file)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="path of the built yenc_decode_bench")
    parser.add_argument("--dir", default="/tmp/tarvik-yenc-articles", help="folder of the article files")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each decoder; the best counts")
    args = parser.parse_args()

    make_articles(args.dir)
    files = article_files(args.dir)
    encoded = sum(os.path.getsize(f) for f in files)
    output = os.path.join(args.dir, "decoded.out")
    sabyenc_memory, sabyenc_files = run_sabyenc(files, args.repeat, output)
    os.remove(output)
    tarvik = run_tarvik(args.bench, args.dir, args.repeat)

    import sabyenc3
    print("%d articles, %.1f MB encoded (%s)" % (len(files), encoded / 1e6, args.dir))
    print("MB/s of encoded input with CRC-32; ratio: tarvik over sabyenc3 in the same setting, per CPU second")
    print()
    simd = "%s %s" % (sabyenc3.__version__, sabyenc3.simd)
    for setting, reference, prefix in (("in memory", sabyenc_memory, "DecodeInMemory/"),
                                       ("file to file", sabyenc_files, "DecodeFiles/")):
        print("%s:" % setting)
        print("  %-36s %12s %12s %8s" % ("decoder", "MB/s (CPU)", "MB/s (wall)", "ratio"))
        rows = [("sabyenc3 " + simd, reference)]
        rows += [("tarvik " + name[len(prefix):], rate) for name, rate in sorted(tarvik.items())
                 if name.startswith(prefix)]
        for name, (per_cpu, per_wall) in rows:
            print("  %-36s %12.0f %12.0f %8.2f" % (name, per_cpu / 1e6, per_wall / 1e6, per_cpu / reference[0]))


if __name__ == "__main__":
    main()
