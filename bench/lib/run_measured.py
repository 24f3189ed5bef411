#!/usr/bin/python3
"""Runs a command and writes what it cost to OUT: wall seconds, user and system CPU seconds, peak
memory (kB), the bytes it gave the disk to write (write_bytes of /proc/PID/io) and of those the
bytes it cancelled by deleting files before they reached the disk (cancelled_write_bytes; on a
machine with memory to spare, part files often go before they are written back, on a busy one
they do not). The counters are read when the command has ended but before it is reaped, so its
last writes count too.

    run_measured.py OUT COMMAND [ARGS...]
"""
import os
import sys
import time


def io_counters(pid):
    fields = {}
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            name, value = line.split(":")
            fields[name] = int(value)
    return fields


def main():
    out, command = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.execvp(command[0], command)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    try:
        io = io_counters(pid)
        written, cancelled = io["write_bytes"], io["cancelled_write_bytes"]
    except OSError:
        written = cancelled = -1
    _, status, usage = os.wait4(pid, 0)
    with open(out, "w") as result:
        result.write(f"{wall:.2f} {usage.ru_utime:.2f} {usage.ru_stime:.2f} {usage.ru_maxrss} {written} {cancelled}\n")
    sys.exit(os.waitstatus_to_exitcode(status))


main()
