#!/usr/bin/python3
"""Connection burst: opens inConnections connections to 127.0.0.1:port at once, sends one GET
of a path on each as soon as it is connected, and measures, per connection, the time from
the start of the burst to the first byte of its answer. Repeats the burst and prints, for
the burst whose slowest answer came soonest, the slowest and the median time in milliseconds
and how many answers came within the limit: "<max ms> <median ms> <within> <connections>".
"""
import selectors
import socket
import statistics
import sys
import time


def burst(port, connections, path):
    selector = selectors.DefaultSelector()
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    start = time.monotonic()
    sockets = []
    for _ in range(connections):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        selector.register(sock, selectors.EVENT_WRITE, "connecting")
        sockets.append(sock)
    answered = {}
    deadline = start + 10
    while len(answered) < connections and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.1):
            sock = key.fileobj
            if key.data == "connecting":
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    raise SystemExit("connect failed")
                sock.send(request)
                selector.modify(sock, selectors.EVENT_READ, "sent")
            else:
                if sock.recv(65536):
                    answered[sock] = time.monotonic() - start
                selector.unregister(sock)
    for sock in sockets:
        sock.close()
    selector.close()
    times = sorted(answered.values())
    # A connection that never got an answer counts as the whole wait.
    times += [deadline - start] * (connections - len(times))
    return times


def main():
    port, connections, path, limit_ms = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                         float(sys.argv[4]))
    runs = [burst(port, connections, path) for _ in range(3)]
    best = min(runs, key=max)
    within = sum(1 for t in best if t * 1000 <= limit_ms)
    print(f"{max(best) * 1000:.1f} {statistics.median(best) * 1000:.1f} {within} {connections}")


main()
