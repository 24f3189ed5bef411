#!/usr/bin/python3
"""Records a group's overview from a news server once, then serves it from memory on a loopback
port, answering only what the header scan asks (MODE READER, LIST OVERVIEW.FMT, GROUP, OVER). It
shows how fast the scan itself ingests when the server is not what limits it.

    overview_replay.py --group G [--host H] [--port P] [--listen-port N]

Prints "Listening on PORT" once the overview is recorded; serves until killed.
"""
import argparse
import socket
import threading


def record(host, port, group):
    sock = socket.create_connection((host, port))
    stream = sock.makefile("rwb", buffering=1 << 20)
    stream.readline()
    stream.write(f"GROUP {group}\r\n".encode())
    stream.flush()
    group_line = stream.readline()
    _, count, low, high = group_line.split()[:4]
    stream.write(b"LIST OVERVIEW.FMT\r\n")
    stream.flush()
    fmt = [stream.readline()]
    while fmt[-1] != b".\r\n":
        fmt.append(stream.readline())
    stream.write(f"OVER {int(low)}-{int(high)}\r\n".encode())
    stream.flush()
    stream.readline()
    lines = {}
    while True:
        line = stream.readline()
        if line == b".\r\n":
            break
        lines[int(line.split(b"\t", 1)[0])] = line
    sock.close()
    return group_line.strip(), b"".join(fmt), lines


def serve_client(conn, group_line, fmt, lines):
    stream = conn.makefile("rwb", buffering=1 << 20)
    stream.write(b"200 replay ready\r\n")
    stream.flush()
    numbers = sorted(lines)
    while True:
        command = stream.readline().decode("latin-1").strip()
        if not command:
            break
        verb = command.split(" ")[0].upper()
        if verb == "MODE":
            stream.write(b"200 reader\r\n")
        elif verb == "LIST":
            stream.write(fmt)
        elif verb == "GROUP":
            stream.write(group_line + b"\r\n")
        elif verb in ("OVER", "XOVER"):
            first, last = (int(n) for n in command.split(" ")[1].split("-"))
            stream.write(b"224 overview follows\r\n")
            stream.write(b"".join(lines[n] for n in numbers if first <= n <= last))
            stream.write(b".\r\n")
        elif verb == "QUIT":
            stream.write(b"205 bye\r\n")
            stream.flush()
            break
        else:
            stream.write(b"500 what?\r\n")
        stream.flush()
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--group", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=119)
    parser.add_argument("--listen-port", type=int, default=0)
    args = parser.parse_args()
    group_line, fmt, lines = record(args.host, args.port, args.group)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen_port))
    listener.listen(16)
    print(f"Listening on {listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_client, args=(conn, group_line, fmt, lines), daemon=True).start()


if __name__ == "__main__":
    main()
