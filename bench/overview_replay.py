#!/usr/bin/python3
"""Records groups' overviews from a news server once, then serves them from memory, answering only
what the header scan asks (MODE READER, CAPABILITIES, COMPRESS DEFLATE, LIST OVERVIEW.FMT, GROUP,
OVER). It shows how fast the scan itself ingests when the server is not what limits it, and, with
compression, what a link carries when the server's CPU is not the limit either.

    overview_replay.py --group G [--group G2 ...] [--host H] [--port P]
                       [--save FILE | --load FILE] [--listen-host A] [--listen-port N]
                       [--no-serve]

--save keeps the recorded overviews in FILE; --load serves FILE without asking any server (for a
replay in a network namespace that cannot reach the server it was recorded from). Prints
"Listening on PORT" once ready; serves until killed. With --no-serve it records (and saves) only.
"""
import argparse
import bisect
import pickle
import socket
import threading
import zlib

# Compression as a news server does it: fast, raw deflate, every answer flushed whole.
COMPRESS_LEVEL = 1


def record(host, port, groups):
    sock = socket.create_connection((host, port))
    stream = sock.makefile("rwb", buffering=1 << 20)
    stream.readline()
    stream.write(b"LIST OVERVIEW.FMT\r\n")
    stream.flush()
    fmt = [stream.readline()]
    while fmt[-1] != b".\r\n":
        fmt.append(stream.readline())
    recorded = {}
    for group in groups:
        stream.write(f"GROUP {group}\r\n".encode())
        stream.flush()
        group_line = stream.readline()
        _, count, low, high = group_line.split()[:4]
        stream.write(f"OVER {int(low)}-{int(high)}\r\n".encode())
        stream.flush()
        stream.readline()
        lines = {}
        while True:
            line = stream.readline()
            if line == b".\r\n":
                break
            lines[int(line.split(b"\t", 1)[0])] = line
        # The lines in article order, one after the other, and where each starts: an answer is
        # then one slice, however many lines it holds.
        numbers = sorted(lines)
        offsets = [0]
        for n in numbers:
            offsets.append(offsets[-1] + len(lines[n]))
        data = b"".join(lines[n] for n in numbers)
        recorded[group.lower()] = (group_line.strip(), numbers, offsets, data)
    sock.close()
    return b"".join(fmt), recorded


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b""
        self.inflater = None
        self.deflater = None

    def send(self, data):
        if self.deflater:
            data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        self.conn.sendall(data)

    def readline(self):
        while b"\r\n" not in self.pending:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.pending += self.inflater.decompress(data) if self.inflater else data
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode("latin-1")


def serve_client(conn, fmt, groups):
    client = Connection(conn)
    client.send(b"200 replay ready\r\n")
    group = None
    while True:
        command = client.readline()
        if command is None:
            break
        verb = command.split(" ")[0].upper()
        if verb == "MODE":
            client.send(b"200 reader\r\n")
        elif verb == "CAPABILITIES":
            offer = b"" if client.deflater else b"COMPRESS DEFLATE\r\n"
            client.send(b"101 Capability list:\r\nVERSION 2\r\nREADER\r\nOVER\r\n" + offer + b".\r\n")
        elif command == "COMPRESS DEFLATE" and not client.deflater:
            client.send(b"206 Compression active\r\n")
            client.deflater = zlib.compressobj(COMPRESS_LEVEL, zlib.DEFLATED, -15)
            client.inflater = zlib.decompressobj(-15)
            client.pending = client.inflater.decompress(client.pending)
        elif verb == "LIST":
            client.send(fmt)
        elif verb == "GROUP":
            name = command.split(" ")[1].lower()
            if name in groups:
                group = groups[name]
                client.send(group[0] + b"\r\n")
            else:
                client.send(b"411 no such group\r\n")
        elif verb in ("OVER", "XOVER") and group:
            first, last = (int(n) for n in command.split(" ")[1].split("-"))
            _, numbers, offsets, data = group
            begin = bisect.bisect_left(numbers, first)
            end = bisect.bisect_right(numbers, last)
            client.send(b"224 overview follows\r\n" + data[offsets[begin]:offsets[end]] + b".\r\n")
        elif verb == "QUIT":
            client.send(b"205 bye\r\n")
            break
        else:
            client.send(b"500 what?\r\n")
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--group", action="append", default=[])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=119)
    parser.add_argument("--save")
    parser.add_argument("--load")
    parser.add_argument("--listen-host", default="127.0.0.1")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--no-serve", action="store_true")
    args = parser.parse_args()
    if args.load:
        with open(args.load, "rb") as saved:
            fmt, groups = pickle.load(saved)
    else:
        if not args.group:
            parser.error("give --group or --load")
        fmt, groups = record(args.host, args.port, args.group)
    if args.save:
        with open(args.save, "wb") as saved:
            pickle.dump((fmt, groups), saved)
    if args.no_serve:
        return
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen_host, args.listen_port))
    listener.listen(16)
    print(f"Listening on {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_client, args=(conn, fmt, groups), daemon=True).start()


if __name__ == "__main__":
    main()
