#!/usr/bin/python3
"""Fills a news server group with the headers of binary posts for the header scan benchmark: files
of 1 to 120 parts in the posters' subject styles, a few posters, some posts without a part
counter, articles of many sizes. Bodies are short filler (the scan reads headers only), and nothing
is read back.

    post_headers.py --group G --articles N [--host H] [--port P] [--source ADDRESS]
                    [--connections N] [--seed S]
"""
import argparse
import concurrent.futures
import email.utils
import random
import socket
import threading
import time
import uuid

STYLES = (
    '"{name}" yEnc ({k}/{n})',
    '[{i}/{count}] - "{name}" yEnc ({k}/{n})',
    "{name} ({k}/{n})",
    '{words} "{name}" ({k:0{w}d}/{n:0{w}d}) {size}',
)
WORDS = ("linux", "holiday", "backup", "archive", "music", "photos", "docs", "game", "mirror", "test")
EXTENSIONS = (".rar", ".bin", ".iso", ".zip", ".7z", ".par2", ".mkv", ".flac")


def feed(host, port, source, articles):
    """Offers the articles with streaming TAKETHIS from `source`, the address the server takes for a
    feeding peer (POST through a reader is about ten times slower), reading the answers alongside."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.connect((host, port))
    stream = sock.makefile("rwb", buffering=1 << 20)
    for command, code in ((None, b"200"), (b"MODE STREAM", b"203")):
        if command:
            stream.write(command + b"\r\n")
            stream.flush()
        line = stream.readline()
        if not line.startswith(code):
            raise RuntimeError("unexpected reply: " + line.decode("latin-1").strip())
    refused = []

    def read_answers():
        for _ in range(len(articles)):
            line = stream.readline()
            if not line.startswith(b"239"):
                refused.append(line.decode("latin-1").strip())

    reader = threading.Thread(target=read_answers)
    reader.start()
    for message_id, article in articles:
        stream.write(b"TAKETHIS " + message_id + b"\r\n" + article + b".\r\n")
    stream.flush()
    reader.join()
    stream.write(b"QUIT\r\n")
    stream.flush()
    sock.close()
    if refused:
        raise RuntimeError(f"{len(refused)} articles refused, the first: {refused[0]}")


def articles(group, count, rng, run):
    """Yields (subject, poster, body) until `count` articles are made."""
    made = 0
    file_index = 0
    while made < count:
        file_index += 1
        if rng.random() < 0.05:  # talk, not a binary post
            yield f"Re: {rng.choice(WORDS)} question {file_index}", f"talker{rng.randrange(5)}@bench.test", 200
            made += 1
            continue
        n = min(rng.choice((1, 2, 5, 10, 20, 40, 80, 120)), count - made)
        name = f"{rng.choice(WORDS)}-{run}-{file_index}{rng.choice(EXTENSIONS)}"
        style = rng.choice(STYLES)
        poster = f"poster{rng.randrange(10)} <p{rng.randrange(10)}@bench.test>"
        size = rng.randrange(100, 2000)
        words = " ".join(rng.sample(WORDS, 2))
        for k in range(1, n + 1):
            subject = style.format(name=name, k=k, n=n, i=file_index % 20 + 1, count=20, w=len(str(n)) + 1,
                                   words=words, size=size * n)
            yield subject, poster, size
            made += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--group", required=True)
    parser.add_argument("--articles", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=119)
    parser.add_argument("--connections", type=int, default=2)
    parser.add_argument("--source", default="127.0.0.2", help="the address the server feeds from")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    run = uuid.uuid4().hex[:8]
    date = email.utils.formatdate(usegmt=True)
    jobs = []
    for number, (subject, poster, size) in enumerate(articles(args.group, args.articles, rng, run)):
        message_id = f"<b{number}.{run}@bench.tarvik.test>".encode()
        body = (b"x" * 127 + b"\r\n") * (size // 129 + 1)
        jobs.append((message_id, (
            f"Path: bench.tarvik.test!not-for-mail\r\nFrom: {poster}\r\nNewsgroups: {args.group}\r\n"
            f"Subject: {subject}\r\nMessage-ID: {message_id.decode()}\r\nDate: {date}\r\n\r\n"
        ).encode() + body))

    started = time.time()
    lanes = [jobs[i::args.connections] for i in range(args.connections)]
    with concurrent.futures.ThreadPoolExecutor(args.connections) as pool:
        for result in [pool.submit(feed, args.host, args.port, args.source, lane) for lane in lanes if lane]:
            result.result()
    print(f"posted {len(jobs)} articles in {time.time() - started:.1f} s")


if __name__ == "__main__":
    main()
