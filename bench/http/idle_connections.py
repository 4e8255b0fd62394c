#!/usr/bin/python3
"""Holds N keep-alive connections to a server, each after one answered OPTIONS request,
then prints the resident memory (KiB) of the given processes together, and closes them."""
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    pids = [int(p) for p in sys.argv[3:]]
    held = []
    for _ in range(count):
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn.sendall(b"OPTIONS / HTTP/1.1\r\nHost: bench\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = conn.recv(4096)
            if not chunk:
                raise SystemExit("connection closed early")
            answer += chunk
        held.append(conn)
    time.sleep(1)
    print(rss_kib(pids))
    for conn in held:
        conn.close()


if __name__ == "__main__":
    main()
