#!/usr/bin/python3
"""Makes random files, posts them yEnc-encoded (by sabyenc3, an encoder independent of ours) to a
news server through NNTP POST, and writes an NZB file that lists the posted articles.

    post-to-news.py --out DIR [--host H] [--port P] [--group G] [--files N] [--size BYTES]
                    [--part-size BYTES] [--connections N] [--seed S]
                    [--styles STYLE,...] [--skip-part FILE:PART]
                    [--from-dir DIR [--skip-file NAME:PART]...]

--styles gives the subject forms of the files in turn (quoted, the default: "name" yEnc (k/n);
indexed: [i/N] - "name" yEnc (k/n); plain: name (k/n); padded: "name" (0k/0n) SIZE).
--skip-part leaves out one article (file and part counted from 1), as a server that lost it.
--from-dir posts the files of DIR in name order instead of random ones (a release made by the
test, with its recovery files); --skip-file leaves out part PART of file NAME, and may be repeated.

DIR receives originals/<name> and post.nzb. Message-ids are unique per run, since a news server
refuses a message-id it has seen before.
"""
import argparse
import concurrent.futures
import os
import random
import socket
import time
import uuid
import zlib
from xml.sax.saxutils import escape, quoteattr

import sabyenc3

LINE = 128


class Poster:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=120)
        self.file = self.sock.makefile("rwb", buffering=1 << 20)
        self.expect(("200", "201"))
        self.command("MODE READER", ("200", "201"))

    def expect(self, codes):
        line = self.file.readline().decode("latin-1").strip()
        if not line.startswith(codes):
            raise RuntimeError("unexpected reply: " + line)
        return line

    def command(self, text, codes):
        self.file.write(text.encode() + b"\r\n")
        self.file.flush()
        return self.expect(codes)

    def post(self, article):
        self.command("POST", ("340",))
        self.file.write(article)
        self.file.write(b".\r\n")
        self.file.flush()
        self.expect(("240",))

    def close(self):
        try:
            self.command("QUIT", ("205",))
        finally:
            self.sock.close()


def subject_for(style, name, index, files, part, total, size):
    if style == "indexed":
        return f'[{index}/{files}] - "{name}" yEnc ({part}/{total})'
    if style == "plain":
        return f"{name} ({part}/{total})"
    if style == "padded":
        width = len(str(total)) + 1
        return f'"{name}" ({part:0{width}d}/{total:0{width}d}) {size}'
    return f'"{name}" yEnc ({part}/{total})'


def article_for(name, data, part, total, begin, whole_size, whole_crc, group, message_id, subject=None):
    if subject is None:
        subject = f'"{name}" yEnc ({part}/{total})'
    encoded, crc = sabyenc3.encode(data)
    crc = crc[0] if isinstance(crc, tuple) else crc
    lines = encoded.split(b"\r\n")
    # NNTP: a line that starts with "." is sent with the dot doubled.
    body = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines if l != b"") + b"\r\n"
    head = (
        f"From: Tarvik Test <test@tarvik.test>\r\n"
        f"Newsgroups: {group}\r\n"
        f"Subject: {subject}\r\n"
        f"Message-ID: <{message_id}>\r\n\r\n"
    ).encode()
    ybegin = f"=ybegin part={part} total={total} line={LINE} size={whole_size} name={name}\r\n"
    ypart = f"=ypart begin={begin + 1} end={begin + len(data)}\r\n"
    yend = f"=yend size={len(data)} part={part} pcrc32={crc & 0xffffffff:08x}"
    if part == total:
        yend += f" crc32={whole_crc:08x}"
    return head + ybegin.encode() + ypart.encode() + body + (yend + "\r\n").encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=119)
    parser.add_argument("--group", default="alt.binaries.tarvik")
    parser.add_argument("--files", type=int, default=1)
    parser.add_argument("--size", type=int, default=3 * 768000 + 12345)
    parser.add_argument("--part-size", type=int, default=768000)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--styles", default="quoted")
    parser.add_argument("--skip-part", default=None)
    parser.add_argument("--from-dir", default=None)
    parser.add_argument("--skip-file", action="append", default=[])
    args = parser.parse_args()
    styles = args.styles.split(",")
    skip = tuple(int(n) for n in args.skip_part.split(":")) if args.skip_part else None

    rng = random.Random(args.seed)
    run = uuid.uuid4().hex[:12]
    originals = os.path.join(args.out, "originals")
    os.makedirs(originals, exist_ok=True)

    given = sorted(os.listdir(args.from_dir)) if args.from_dir else None
    if given is not None:
        args.files = len(given)
    skipped_files = {tuple(item.rsplit(":", 1)) for item in args.skip_file}

    jobs = []  # (file index, part, article bytes)
    nzb_files = []
    for index in range(args.files):
        if given is not None:
            name = given[index]
            with open(os.path.join(args.from_dir, name), "rb") as source:
                data = source.read()
        else:
            name = f"tarvik-test-{run}-{index + 1:02d}.bin"
            # randbytes takes at most 2**31 bits at once
            data = b"".join(rng.randbytes(min(1 << 27, args.size - at)) for at in range(0, args.size, 1 << 27))
        with open(os.path.join(originals, name), "wb") as out:
            out.write(data)
        whole_crc = zlib.crc32(data) & 0xffffffff
        total = max(1, (len(data) + args.part_size - 1) // args.part_size)
        style = styles[index % len(styles)]
        segments = []
        for part in range(1, total + 1):
            begin = (part - 1) * args.part_size
            chunk = data[begin:begin + args.part_size]
            message_id = f"part{part}of{total}.{run}.{index}@tarvik.test"
            subject = subject_for(style, name, index + 1, args.files, part, total, len(data))
            article = article_for(name, chunk, part, total, begin, len(data), whole_crc, args.group, message_id,
                                  subject)
            if skip != (index + 1, part) and (name, str(part)) not in skipped_files:
                jobs.append(article)
            segments.append((part, len(article), message_id))
        nzb_files.append((name, subject_for(style, name, index + 1, args.files, 1, total, len(data)), segments))

    def post_all(chunk):
        poster = Poster(args.host, args.port)
        try:
            for article in chunk:
                poster.post(article)
        finally:
            poster.close()

    started = time.time()
    lanes = [jobs[i::args.connections] for i in range(args.connections)]
    with concurrent.futures.ThreadPoolExecutor(args.connections) as pool:
        for result in [pool.submit(post_all, lane) for lane in lanes if lane]:
            result.result()
    elapsed = time.time() - started

    with open(os.path.join(args.out, "post.nzb"), "w", encoding="utf-8") as nzb:
        nzb.write('<?xml version="1.0" encoding="utf-8"?>\n')
        nzb.write('<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">\n')
        nzb.write('  <head><meta type="title">Tarvik test post</meta></head>\n')
        for name, subject, segments in nzb_files:
            nzb.write(f"  <file poster=\"test@tarvik.test\" date=\"{int(time.time())}\" subject={quoteattr(subject)}>\n")
            nzb.write(f"    <groups><group>{escape(args.group)}</group></groups>\n    <segments>\n")
            for part, size, message_id in segments:
                nzb.write(f'      <segment bytes="{size}" number="{part}">{escape(message_id)}</segment>\n')
            nzb.write("    </segments>\n  </file>\n")
        nzb.write("</nzb>\n")
    print(f"posted {len(jobs)} articles of {args.files} files in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
