#!/usr/bin/python3
"""The gateway under hostile load, end to end: a real qfcentral and a real `qfws -f` on free
loopback ports, driven by python-requests. Descriptors after failing parallel logins, a
central server that stops answering, and bodies that would cost far more to convert than they
weigh."""

import json
import os
import resource
import signal
import sys
import threading
import time
import unittest

import requests

from e2e_support import ADMIN_PASSWORD, envelope
import e2e_support as e2e

ARGS = None
TEXT_BROKEN = "Network connection was unexpectedly broken."
TOO_MANY = {"code": 1030,
            "message": "Unable to connect to the server \"127.0.0.1\". Too many open connections."}


def start_central(port, data_dir):
    return e2e.start_central(ARGS.central, port, data_dir)


def descriptors(pid):
    """The process's open descriptors: target of each link in /proc/pid/fd."""
    folder = "/proc/%d/fd" % pid
    result = []
    for name in os.listdir(folder):
        try:
            result.append(os.readlink(os.path.join(folder, name)))
        except FileNotFoundError:
            pass  # closed meanwhile
    return result


def close_wait_sockets(pid):
    """The process's TCP sockets in CLOSE_WAIT (the peer closed, we did not)."""
    inodes = {link[len("socket:["):-1] for link in descriptors(pid) if link.startswith("socket:[")}
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "08" and fields[9] in inodes:
                        found.append(fields[1] + " -> " + fields[2])
        except FileNotFoundError:
            pass
    return found


def peak_rss_kib(pid):
    """The process's peak resident size so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class GatewayCase(unittest.TestCase):
    """A central server for the class; each test starts the gateway it needs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("gateway-limits-")
        cls.central_port = e2e.free_port()
        cls.central = cls.tmp.add(start_central(cls.central_port,
                                                os.path.join(cls.tmp.name, "central")))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def gateway(self, name, preexec=None, **preferences):
        port = e2e.free_port()
        program = e2e.start_gateway(ARGS.gateway, port, os.path.join(self.tmp.name, name),
                                    self.central_port, preexec_fn=preexec, **preferences)
        self.addCleanup(program.stop)
        return program, "http://127.0.0.1:%d" % port

    def rpc(self, base, method, params=None, timeout=60, data=None):
        body = {"jsonrpc": "2.0", "method": method, "id": 1}
        if params is not None:
            body["params"] = params
        response = requests.post(base + "/json", data=data if data is not None else
                                 json.dumps(body),
                                 headers={"Content-Type": "application/json; charset=utf-8",
                                          "Connection": "close"},
                                 timeout=timeout)
        return response.status_code, response.json()

    def login(self, base):
        status, reply = self.rpc(base, "login",
                                 {"loginName": "admin", "password": ADMIN_PASSWORD})
        return status, reply


class DescriptorTest(GatewayCase):
    LIMIT = 32

    @staticmethod
    def settled_count(pid):
        """The number of descriptors once it stayed the same for a second (connections that
        just ended are closed by their threads a moment later)."""
        count = len(descriptors(pid))
        stable_since = time.monotonic()
        deadline = stable_since + 15
        while time.monotonic() - stable_since < 1 and time.monotonic() < deadline:
            time.sleep(0.1)
            now = len(descriptors(pid))
            if now != count:
                count, stable_since = now, time.monotonic()
        return count

    def test_failed_parallel_logins_leave_no_descriptor_behind(self):
        limit = self.LIMIT
        gateway, base = self.gateway(
            "descriptors",
            preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        pid = gateway.process.pid
        self.assertIn("Open descriptor limit: %d (hard limit %d)." % (limit, limit),
                      gateway.text())
        # One full login and logout first: whatever the gateway keeps for good (the model of
        # the central server) is in the baseline.
        status, reply = self.login(base)
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.rpc(base, "logout", {"session": reply["result"]["session"]})[0], 200)
        baseline = self.settled_count(pid)
        self.assertLess(baseline, limit - 16, descriptors(pid))

        failures = 0
        for round_ in range(3):
            results = []
            lock = threading.Lock()

            def one_login():
                try:
                    outcome = self.login(base)
                except requests.RequestException as error:
                    outcome = (None, str(error))
                with lock:
                    results.append(outcome)

            threads = [threading.Thread(target=one_login) for _ in range(16)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)
            sessions = [reply["result"]["session"] for status, reply in results if status == 200]
            refused = [(status, reply) for status, reply in results if status != 200]
            failures += len(refused)
            for status, reply in refused:
                # A login refused for lack of descriptors says so; a connection the gateway
                # could not take at all is closed without a reply.
                if status is not None:
                    self.assertEqual((status, reply["error"]), (400, TOO_MANY), reply)
            for session in sessions:
                status, reply = self.rpc(base, "logout", {"session": session})
                self.assertEqual(status, 200, reply)
            if round_ == 0:
                # The first failing logins make what the gateway then keeps for good (wait
                # events of its threads): the baseline is taken after them; a descriptor lost
                # per login still shows in the rounds that follow.
                baseline = self.settled_count(pid)
            deadline = time.monotonic() + 15
            while len(descriptors(pid)) > baseline and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertLessEqual(len(descriptors(pid)), baseline,
                                 "round %d: %s" % (round_, sorted(descriptors(pid))))
            self.assertEqual(close_wait_sockets(pid), [], "round %d" % round_)
        self.assertGreater(failures, 0, "the logins never ran out of descriptors")
        print("%d of 48 parallel logins refused" % failures, file=sys.stderr)
        # The gateway still serves.
        status, reply = self.login(base)
        self.assertEqual(status, 200, reply)


class HungCentralTest(GatewayCase):
    def test_a_stopped_central_server_fails_the_request_after_the_reply_limit(self):
        gateway, base = self.gateway("hung", CentralReplyTimeout=3)
        status, reply = self.login(base)
        self.assertEqual(status, 200, reply)
        session = reply["result"]["session"]
        self.assertEqual(self.rpc(base, "GetDNSZones", {"session": session})[0], 200)

        mark = gateway.mark()
        os.kill(self.central.process.pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            status, reply = self.rpc(base, "GetDNSZones", {"session": session}, timeout=60)
            elapsed = time.monotonic() - started
        finally:
            os.kill(self.central.process.pid, signal.SIGCONT)
        self.assertEqual(status, 400, reply)
        self.assertEqual(reply["error"], {"code": 514, "message": TEXT_BROKEN})
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 10)
        self.assertEqual(gateway.since(mark).count("No reply from"), 1, gateway.since(mark))

        # The session is sound: its next request logs in again and is answered.
        status, reply = self.rpc(base, "GetDNSZones", {"session": session})
        self.assertEqual(status, 200, reply)


class LargeBodyTest(GatewayCase):
    # The peak resident size a 20 MB body may add: the body itself, a copy or two of it
    # while it is read, and the tree of at most the conversion's element budget.
    GROWTH_LIMIT_KIB = 400 * 1024

    def long_array(self, session=None):
        params = '"names": [' + "1," * (10 * 1024 * 1024) + '1]'
        if session:
            params = '"session": "%s", %s' % (session, params)
        return '{"jsonrpc": "2.0", "method": "GetDNSZones", "id": 1, "params": {%s}}' % params

    def test_a_long_array_without_a_session_is_refused_at_once(self):
        gateway, base = self.gateway("array-no-session")
        pid = gateway.process.pid
        before = peak_rss_kib(pid)
        started = time.monotonic()
        status, reply = self.rpc(base, None, data=self.long_array())
        elapsed = time.monotonic() - started
        grown = peak_rss_kib(pid) - before
        self.assertEqual(status, 401, reply)
        self.assertEqual(reply["error"]["code"], 5002, reply)
        self.assertLess(elapsed, 10)
        self.assertLess(grown, self.GROWTH_LIMIT_KIB)
        print("20 MB array without a session: %.1f s, peak RSS +%d KiB (%.1f bytes per body "
              "byte)" % (elapsed, grown, grown * 1024.0 / (20 * 1024 * 1024)), file=sys.stderr)

    def test_a_long_array_with_a_session_is_refused_within_its_budget(self):
        gateway, base = self.gateway("array-session")
        pid = gateway.process.pid
        status, reply = self.login(base)
        self.assertEqual(status, 200, reply)
        session = reply["result"]["session"]
        mark = gateway.mark()
        before = peak_rss_kib(pid)
        status, reply = self.rpc(base, None, data=self.long_array(session))
        grown = peak_rss_kib(pid) - before
        self.assertEqual(status, 413, reply)
        self.assertEqual(reply["error"]["code"], 32700, reply)
        self.assertRegex(reply["error"]["message"], r"^Parse error: the text holds more than \d+ "
                                                    r"values\.$")
        self.assertLess(grown, self.GROWTH_LIMIT_KIB)
        self.assertEqual(gateway.since(mark).count("refused: Parse error"), 1, gateway.since(mark))
        print("20 MB array with a session: peak RSS +%d KiB (%.1f bytes per body byte)"
              % (grown, grown * 1024.0 / (20 * 1024 * 1024)), file=sys.stderr)

    def test_repeated_references_to_a_large_text_are_refused(self):
        gateway, base = self.gateway("href")
        pid = gateway.process.pid
        status, reply = self.login(base)
        self.assertEqual(status, 200, reply)
        session = reply["result"]["session"]
        # 4 MB: a 2 MB text and 100000 references to it.
        body = ("<GetDNSZones><session>%s</session><t id=\"t\"><v>%s</v></t>%s</GetDNSZones>"
                % (session, "x" * (2 * 1024 * 1024), '<a href="#t"/>' * 100000))
        before = peak_rss_kib(pid)
        response = requests.post(base + "/Soap", data=envelope(body).encode("utf-8"),
                                 headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
        grown = peak_rss_kib(pid) - before
        # A SOAP fault travels with status 200.
        self.assertEqual(response.status_code, 200, response.text[:500])
        self.assertIn("<errorcode>2049</errorcode>", response.text)
        self.assertLess(grown, 200 * 1024)


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
