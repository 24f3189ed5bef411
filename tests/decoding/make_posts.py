#!/usr/bin/env python3
"""Makes the part files of a posted file the way a download leaves them: one article body per file,
lines ending in CR LF. The data comes from encoders that are not ours: python3-sabyenc for yEnc,
uuenview (uudeview package) for yEnc and UU. Prints the paths of the part files in part order."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib


def to_crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def write_parts(outdir, bodies):
    paths = []
    for number, body in enumerate(bodies, 1):
        path = os.path.join(outdir, "part%03d.tmp" % number)
        with open(path, "wb") as f:
            f.write(body)
        paths.append(path)
    return paths


def yenc_sabyenc(args, data):
    import sabyenc3

    name = (args.name or os.path.basename(args.source)).encode("utf-8", "surrogateescape")
    size = args.part_size or max(len(data), 1)
    chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    total = len(chunks)
    bodies = []
    for number, chunk in enumerate(chunks, 1):
        encoded, crc = sabyenc3.encode(chunk)
        if total == 1 and not args.part_size:
            head = b"=ybegin line=128 size=%d name=%s\r\n" % (len(data), name)
            tail = b"=yend size=%d" % len(data)
            if not args.no_crc:
                tail += b" crc32=%08x" % crc
        else:
            begin = (number - 1) * size + 1
            head = b"=ybegin part=%d total=%d line=128 size=%d name=%s\r\n" % (number, total, len(data), name)
            head += b"=ypart begin=%d end=%d\r\n" % (begin, begin + len(chunk) - 1)
            tail = b"=yend size=%d part=%d" % (len(chunk), number)
            if not args.no_crc:
                tail += b" pcrc32=%08x" % crc
                if number == total:
                    tail += b" crc32=%08x" % zlib.crc32(data)
        bodies.append(args.preamble.encode() + head + encoded + b"\r\n" + tail + b"\r\n")
    return bodies


def encoded_copy(args, work):
    """A copy of the source under the posted name, with the mode the UU begin line should show."""
    name = args.name or os.path.basename(args.source)
    copy = os.path.join(work, name)
    shutil.copyfile(args.source, copy)
    os.chmod(copy, int(args.mode, 8))
    return copy


def yenc_uuenview(args, data):
    with tempfile.TemporaryDirectory() as work:
        copy = encoded_copy(args, work)
        outdir = os.path.join(work, "out")
        os.mkdir(outdir)
        subprocess.run(["uuenview", "-y", "-%d" % max(args.lines, 200), "-od", outdir, copy],
                       check=True, stdout=subprocess.DEVNULL)
        bodies = []
        for entry in sorted(os.listdir(outdir)):
            with open(os.path.join(outdir, entry), "rb") as f:
                bodies.append(to_crlf(f.read()))
        return bodies


def uu_uuenview(args, data):
    with tempfile.TemporaryDirectory() as work:
        copy = encoded_copy(args, work)
        encoded = subprocess.run(["uuenview", "-u", copy], check=True, stdout=subprocess.PIPE,
                                 cwd=work).stdout
    lines = to_crlf(encoded).split(b"\r\n")
    while lines and lines[-1] == b"":
        lines.pop()
    count = max(args.parts, 1)
    per_part = -(-len(lines) // count)
    bodies = [b"".join(line + b"\r\n" for line in lines[i:i + per_part])
              for i in range(0, len(lines), per_part)]
    bodies[0] = args.preamble.encode() + bodies[0]
    return bodies


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("encoder", choices=["sabyenc", "uuenview-yenc", "uuenview-uu"])
    parser.add_argument("source")
    parser.add_argument("outdir")
    parser.add_argument("--name", help="posted file name (default: the source's name)")
    parser.add_argument("--part-size", type=int, default=0, help="sabyenc: bytes per part (0: single part)")
    parser.add_argument("--no-crc", action="store_true", help="sabyenc: leave out crc32 and pcrc32")
    parser.add_argument("--lines", type=int, default=200, help="uuenview-yenc: lines per part")
    parser.add_argument("--parts", type=int, default=1, help="uuenview-uu: number of parts")
    parser.add_argument("--mode", default="644", help="uuenview: file mode in the begin line")
    parser.add_argument("--preamble", default="", help="text before the encoded data of the first part")
    args = parser.parse_args()

    with open(args.source, "rb") as f:
        data = f.read()
    make = {"sabyenc": yenc_sabyenc, "uuenview-yenc": yenc_uuenview, "uuenview-uu": uu_uuenview}[args.encoder]
    os.makedirs(args.outdir, exist_ok=True)
    for path in write_parts(args.outdir, make(args, data)):
        print(path)


if __name__ == "__main__":
    sys.exit(main())
