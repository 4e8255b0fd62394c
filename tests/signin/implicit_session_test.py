#!/usr/bin/python3
"""Implicit sessions shared by connections with the same Basic credentials, end to end: a real
qfcentral and a real `qfws -f` on free loopback ports; the clients are plain keep-alive HTTP
connections of Python's http.client, so that the test decides when a connection ends. One
connection opens the session; others with the same credentials keep sending requests while the
first one closes and comes back again and again. No request may fail."""
import base64
import collections
import http.client
import os
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import harness  # noqa: E402

ARGS = None
ZONES = "<GetDNSZones/>"
SESSION = "<Session/>"
SHARERS = 16
RUN_SECONDS = 3.0
# The opener comes back at least this often, however slow the machine (a sanitizer build).
MIN_RECONNECTS = 5
# How long the sharers may take to join and the opener to come back MIN_RECONNECTS times.
PATIENCE_SECONDS = 120.0


class ImplicitSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("signin-implicit-")
        root = cls.tmp.name
        cls.central_port = harness.free_port()
        cls.central = cls.tmp.add(harness.start_central(
            ARGS.central, cls.central_port, os.path.join(root, "central")))
        cls.gateway_port = harness.free_port()
        cls.gateway = cls.tmp.add(harness.start_gateway(
            ARGS.gateway, cls.gateway_port, os.path.join(root, "gateway"), cls.central_port,
            AuthorizationMethods="Basic"))
        credentials = ("admin:" + harness.ADMIN_PASSWORD).encode()
        cls.headers = {"Content-Type": "text/xml; charset=utf-8",
                       "Authorization": "Basic " + base64.b64encode(credentials).decode()}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.gateway_port, timeout=30)

    def request(self, connection, command=ZONES):
        """One command over the connection (opened again when closed); None when it
        succeeded, else what failed. The text of the reply is in self.replies.text (per
        thread)."""
        self.replies.text = ""
        try:
            connection.request("POST", "/Soap", body=harness.envelope(command).encode(),
                               headers=self.headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
            self.replies.text = text
        except (OSError, http.client.HTTPException) as error:
            connection.close()
            return "transport: %r" % error
        if response.status != 200 or "Fault>" in text:
            return "HTTP %d: %s" % (response.status, text[:300])
        return None

    def test_sharers_never_lose_the_session_while_the_opener_comes_and_goes(self):
        self.replies = threading.local()
        opener = self.connection()
        self.assertIsNone(self.request(opener))  # opens the implicit session

        stop = threading.Event()
        failures = collections.Counter()
        session_ids = set()
        done = collections.Counter()
        lock = threading.Lock()
        joined = threading.Semaphore(0)

        def share():
            sharer = self.connection()
            first = True
            while not stop.is_set():
                failure = self.request(sharer)
                if not failure:
                    # The session this connection uses.
                    failure = self.request(sharer, SESSION)
                    if not failure:
                        body = ET.fromstring(self.replies.text).find(
                            "{%s}Body" % harness.ENVELOPE_NS)
                        session_id = body.findtext(
                            "%sSessionResponse/%ssession" % (harness.SERVICE, harness.SERVICE))
                        with lock:
                            session_ids.add(session_id)
                with lock:
                    done["requests"] += 1
                    if failure:
                        failures[failure] += 1
                if first:
                    first = False
                    joined.release()
            sharer.close()

        threads = [threading.Thread(target=share) for _ in range(SHARERS)]
        for thread in threads:
            thread.start()
        reconnects = 0
        try:
            # Every sharer uses the session before the opener first lets go of it; were none
            # of them using it yet, the session would rightly end with the opener's connection.
            give_up = time.monotonic() + PATIENCE_SECONDS
            for _ in range(SHARERS):
                self.assertTrue(joined.acquire(timeout=max(0.0, give_up - time.monotonic())),
                                "a sharer never got an answer")
            end = time.monotonic() + RUN_SECONDS
            while (time.monotonic() < end or reconnects < MIN_RECONNECTS) and \
                    time.monotonic() < give_up:
                opener.close()  # the gateway sees the connection end
                reconnects += 1
                failure = self.request(opener)  # a new connection, the same credentials
                if failure:
                    with lock:
                        failures["opener: " + failure] += 1
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            opener.close()
        self.assertGreaterEqual(reconnects, MIN_RECONNECTS)
        self.assertGreater(done["requests"], SHARERS)
        self.assertEqual(dict(failures), {}, self.gateway.text()[-3000:])
        # Nobody lost the session: the sharers used the opener's session throughout.
        self.assertEqual(len(session_ids), 1, session_ids)
        self.assertTrue(all(session_ids), session_ids)


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
