#!/usr/bin/python3
"""The gateway under hostile load, end to end: a real qfcentral and a real `qfws -f` on free
loopback ports, attacked with raw sockets from 127.0.0.1 while a well-behaved client connects
from 127.0.0.2. Each attack runs on 20 connections at once: the gateway's memory follows what
the attackers send (not what they announce), each slow connection is closed by its deadline,
and the other client is answered meanwhile. One address cannot take every connection slot,
and accepts that fail for want of descriptors are logged once per run."""

import os
import resource
import socket
import threading
import time
import unittest

import e2e_support as e2e

ARGS = None
TIMEOUT_MS = 3000  # HTTPTimeout: the idle time, the head deadline and the body deadline
CONNECTIONS = 20
PER_ADDRESS = 30
MIB = 1024 * 1024
ANNOUNCED = 30 * MIB


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def reset_peak(pid):
    """Starts VmHWM anew from the current resident size."""
    with open("/proc/%d/clear_refs" % pid, "w") as refs:
        refs.write("5")


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=10,
                                    source_address=(source, 0))


def many_headers():
    lines = b"".join(b"X-%d: v\r\n" % i for i in range(100000))
    return b"GET / HTTP/1.1\r\n" + lines + b"\r\n"


class Attack:
    """One attacking connection: sends its opening, then (when trickling) one more piece every
    half second, and notes when and with what the gateway ended the connection."""

    def __init__(self, port, opening, trickle=None):
        self.sock = connect(port)
        self.opening = opening
        self.trickle = trickle
        self.reply = b""
        self.closed_after = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        start = time.monotonic()
        try:
            self.sock.sendall(self.opening)
        except OSError:
            pass  # refused while it was still being sent; the reply (if any) still comes
        self.sock.settimeout(0.5)
        while time.monotonic() - start < 4 * TIMEOUT_MS / 1000 + 10:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                if self.trickle:
                    try:
                        self.sock.sendall(self.trickle)
                    except OSError:
                        pass
                continue
            except OSError:
                data = b""
            if not data:
                self.closed_after = time.monotonic() - start
                break
            self.reply += data
        self.sock.close()

    def status_line(self):
        return self.reply.split(b"\r\n", 1)[0].decode("latin-1")


class HostileLoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("http-hostile-")
        root = cls.tmp.name
        central_port = e2e.free_port()
        cls.tmp.add(e2e.start_central(ARGS.central, central_port, os.path.join(root, "central")))
        cls.port = e2e.free_port()
        # No trusted forwarders: the attackers' loopback address gets no exemption.
        cls.gateway = cls.tmp.add(e2e.start_gateway(
            ARGS.gateway, cls.port, os.path.join(root, "gateway"), central_port, level=5,
            HTTPTimeout=TIMEOUT_MS, TrustedForwarders="", MaxConnectionsPerAddress=PER_ADDRESS))
        cls.pid = cls.gateway.process.pid

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def answered_from_elsewhere(self):
        """A pre-flight from 127.0.0.2 is answered within two seconds, well before the
        attackers' deadline."""
        start = time.monotonic()
        with connect(self.port, "127.0.0.2") as sock:
            sock.settimeout(5)
            sock.sendall(b"OPTIONS / HTTP/1.1\r\nHost: gw\r\n\r\n")
            reply = sock.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply)
        self.assertLess(time.monotonic() - start, 2.0)

    def test_attacks_cost_little_and_end_by_their_deadline(self):
        post = b"POST /json HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
        chunked = post + b"Transfer-Encoding: chunked\r\n\r\n"
        cases = [
            # name, opening, trickle, expected status, latest close (s)
            ("30 MiB announced, nothing sent",
             post + b"Content-Length: %d\r\n\r\n" % ANNOUNCED, None, "408", TIMEOUT_MS),
            ("a chunk at the limit, nothing sent",
             chunked + b"%X\r\n" % (ANNOUNCED - 16), None, "408", TIMEOUT_MS),
            ("100000 distinct header fields", many_headers(), None, "431", 0),
            ("slowloris head", b"GET / HTTP/1.1\r\n", b"X-Slow: 1\r\n", "408", TIMEOUT_MS),
            ("trickled chunked body", chunked + b"1\r\n{\r\n", b"1\r\n \r\n", "408", TIMEOUT_MS),
        ]
        for name, opening, trickle, status, deadline_ms in cases:
            with self.subTest(name):
                mark = self.gateway.mark()
                time.sleep(0.3)
                reset_peak(self.pid)
                before = status_kib(self.pid, "VmRSS")
                attacks = [Attack(self.port, opening, trickle) for _ in range(CONNECTIONS)]
                for attack in attacks:
                    attack.thread.start()
                time.sleep(0.5)
                self.answered_from_elsewhere()
                for attack in attacks:
                    attack.thread.join()
                peak = status_kib(self.pid, "VmHWM")
                growth_mib = (peak - before) / 1024.0
                # A handler thread, its buffers and the refusal: far below the announced size.
                self.assertLess(growth_mib, CONNECTIONS * 2,
                                "peak RSS grew by %.1f MiB" % growth_mib)
                for attack in attacks:
                    self.assertIsNotNone(attack.closed_after, "a connection was held for good")
                    self.assertLess(attack.closed_after, deadline_ms / 1000 + 2.5)
                    # A refusal that comes while the attacker is still sending may be lost to
                    # the reset of the unread rest; the log below still counts it.
                    if attack.reply or status != "431":
                        self.assertTrue(attack.status_line().startswith("HTTP/1.1 " + status),
                                        attack.reply[:200])
                # Every refusal is logged once with the attacker's address.
                refusals = self.gateway.since(mark).count(
                    "Refused a request from [127.0.0.1]: " + status)
                self.assertEqual(refusals, CONNECTIONS)
                # What the connections held is given back once they are gone.
                time.sleep(0.5)
                after = status_kib(self.pid, "VmRSS")
                self.assertLess((after - before) / 1024.0, 16,
                                "RSS %d KiB before, %d KiB after" % (before, after))

    def test_one_address_cannot_take_every_slot(self):
        mark = self.gateway.mark()
        idle = []
        try:
            # Silent connections, held until HTTPTimeout; the accept loop takes them in order.
            for _ in range(PER_ADDRESS):
                idle.append(connect(self.port))
            # The next one from the same address is closed at once, unanswered.
            extra = connect(self.port)
            extra.settimeout(5)
            self.assertEqual(extra.recv(100), b"")
            extra.close()
            self.assertTrue(self.gateway.wait_for(
                "Connection request from [127.0.0.1] rejected: the address already holds %d "
                "connection(s)." % PER_ADDRESS, mark))
            # Another address is served while they are held.
            self.answered_from_elsewhere()
        finally:
            for sock in idle:
                sock.close()
        # Once they are gone the address is served again.
        deadline = time.monotonic() + 10
        while True:
            with connect(self.port) as sock:
                sock.settimeout(5)
                sock.sendall(b"OPTIONS / HTTP/1.1\r\n\r\n")
                try:
                    reply = sock.recv(100)
                except OSError:
                    reply = b""
            if reply.startswith(b"HTTP/1.1 200 OK") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply)

    def test_failed_accepts_are_logged_once_per_run(self):
        soft, hard = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        mark = self.gateway.mark()
        # No descriptor left for another connection: a new descriptor takes the lowest free
        # number, and none from there on is allowed, so every accept fails until the limit
        # rises again.
        used = {int(name) for name in os.listdir("/proc/%d/fd" % self.pid)}
        lowest_free = min(set(range(len(used) + 1)) - used)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        waiting = []
        try:
            waiting = [connect(self.port) for _ in range(3)]
            time.sleep(1.5)
        finally:
            resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (soft, hard))
        try:
            # The waiting connections are taken once descriptors are there again.
            waiting[0].sendall(b"OPTIONS / HTTP/1.1\r\n\r\n")
            waiting[0].settimeout(10)
            self.assertTrue(waiting[0].recv(100).startswith(b"HTTP/1.1 200 OK"))
        finally:
            for sock in waiting:
                sock.close()
        self.assertEqual(self.gateway.since(mark).count(
            "Unexpected error while accepting endpoint."), 1, self.gateway.since(mark)[-3000:])

def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
