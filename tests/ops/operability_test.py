#!/usr/bin/python3
"""What operators watch, end to end: a real qfcentral and a real `qfws -f` on free loopback
ports. /health and /ready (the readiness probe cached: many /ready calls, at most one
connection reaching qfcentral per interval; 503 with the reason while qfcentral is stopped,
200 again once it is back), X-Request-Id echoed on SOAP, JSON-RPC and REST replies and
carried by the gateway's log lines of the request, and the Location of a created REST
object."""

import os
import time
import unittest

import requests

from e2e_support import ADMIN_PASSWORD
import e2e_support as e2e

ARGS = None
# The readiness interval the gateway is started with (seconds).
INTERVAL = 2
# What qfcentral logs (at level 4) for every connection it accepts.
CENTRAL_CONNECTION = "Connection request from ["


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("operability-")
        cls.central_dir = os.path.join(cls.tmp.name, "central")
        cls.central_port = e2e.free_port()
        cls.central = e2e.start_central(ARGS.central, cls.central_port, cls.central_dir)
        cls.gateway_port = e2e.free_port()
        cls.gateway = cls.tmp.add(e2e.start_gateway(
            ARGS.gateway, cls.gateway_port, os.path.join(cls.tmp.name, "gateway"),
            cls.central_port, level=5, ReadinessInterval=INTERVAL))
        cls.base = "http://127.0.0.1:%d" % cls.gateway_port

    @classmethod
    def tearDownClass(cls):
        cls.central.stop()
        cls.tmp.close()

    def get(self, path, **kwargs):
        return requests.get(self.base + path, timeout=60, **kwargs)

    def wait_ready(self, want_status, timeout):
        """Asks /ready until it answers want_status; the last reply."""
        deadline = time.monotonic() + timeout
        while True:
            reply = self.get("/ready")
            if reply.status_code == want_status or time.monotonic() > deadline:
                return reply
            time.sleep(0.2)

    def login(self):
        reply = requests.post(self.base + "/json", timeout=60, json={
            "jsonrpc": "2.0", "method": "login", "id": 1,
            "params": {"loginName": "admin", "password": ADMIN_PASSWORD}})
        self.assertEqual(reply.status_code, 200, reply.text)
        return reply.json()["result"]["session"]


class HealthTest(Gateway):
    def test_health_and_ready_follow_the_central_server(self):
        reply = self.get("/health")
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertEqual(reply.json(), {"status": "ok"})
        self.assertEqual(reply.headers["Content-Type"], "application/json; charset=utf-8")

        # Ready without any login: the probe reaches qfcentral (one connection) and loads the
        # WSDL model.
        mark = self.central.mark()
        reply = self.get("/ready")
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertEqual(reply.json(), {"status": "ready"})
        self.assertTrue(self.central.wait_for(CENTRAL_CONNECTION, mark))

        # Within one interval, many probes cost qfcentral at most one connection.
        mark = self.central.mark()
        started = time.monotonic()
        count = 0
        while time.monotonic() - started < INTERVAL * 0.8:
            self.assertEqual(self.get("/ready").status_code, 200)
            count += 1
        self.assertGreaterEqual(count, 10)
        self.assertLessEqual(self.central.since(mark).count(CENTRAL_CONNECTION), 1)

        # qfcentral stops: 503 with the reason, once the cached result is older than the
        # interval; /health does not care.
        self.central.stop()
        reply = self.wait_ready(503, INTERVAL + 10)
        self.assertEqual(reply.status_code, 503, reply.text)
        body = reply.json()
        self.assertEqual(body["status"], "not ready")
        self.assertIn("cannot be reached", body["reason"])
        self.assertEqual(self.get("/health").status_code, 200)
        # The failed probe is cached too: the gateway does not try once per request.
        log_mark = self.gateway.mark()
        for _ in range(20):
            self.assertEqual(self.get("/ready").status_code, 503)
        self.assertLessEqual(self.gateway.since(log_mark).count("Not ready:"), 1)

        # qfcentral is back (same port, same store): 200 again.
        type(self).central = e2e.start_central(ARGS.central, self.central_port, self.central_dir)
        reply = self.wait_ready(200, INTERVAL + 10)
        self.assertEqual(reply.status_code, 200, reply.text)

    def test_probes_need_no_session_and_only_answer_get(self):
        reply = requests.post(self.base + "/health", timeout=60)
        self.assertNotEqual(reply.status_code, 200)
        # Paths are matched without regard to case, like every gateway path.
        self.assertEqual(self.get("/HEALTH").json(), {"status": "ok"})
        # Only the exact paths are probes.
        self.assertEqual(self.get("/healthz").status_code, 404)


class RequestIdTest(Gateway):
    def test_ids_are_echoed_and_tag_the_log_lines(self):
        session = self.login()
        calls = {
            "jsonrpc": lambda headers: requests.post(
                self.base + "/json", timeout=60, headers=headers,
                json={"jsonrpc": "2.0", "method": "GetDNSZones", "id": 2,
                      "params": {"session": session, "filter": "corp"}}),
            "soap": lambda headers: requests.post(
                self.base + "/Soap", timeout=60,
                headers=dict(headers, **{"Content-Type": "text/xml; charset=utf-8"}),
                data=e2e.envelope("<GetDNSZones><session>%s"
                                  "</session><filter>corp</filter></GetDNSZones>" % session)),
            "rest": lambda headers: requests.get(
                self.base + "/api/dnsZones", timeout=60, headers=headers,
                params={"session": session, "filter": "corp"}),
        }
        for style, call in calls.items():
            with self.subTest(style=style):
                given = "ops-%s-4711" % style
                mark = self.gateway.mark()
                reply = call({"X-Request-Id": given})
                self.assertEqual(reply.status_code, 200, reply.text)
                self.assertIn("corp.example.com.", reply.text)
                self.assertEqual(reply.headers["X-Request-Id"], given)
                # The request's own log line carries the id.
                self.assertTrue(self.gateway.wait_for("[%s] Request(" % given, mark),
                                self.gateway.since(mark))

        # Unsafe or missing ids are replaced by a fresh one, different every time.
        seen = set()
        for given in [None, "has space", "x" * 65, "a\tb", "<b>"]:
            headers = {} if given is None else {"X-Request-Id": given}
            reply = calls["jsonrpc"](headers)
            rid = reply.headers["X-Request-Id"]
            self.assertRegex(rid, r"^[A-Za-z0-9_-]{22}$")
            self.assertNotEqual(rid, given)
            seen.add(rid)
        self.assertEqual(len(seen), 5)

        # Answers that do not reach a style carry an id as well.
        for path in ["/health", "/ready", "/WSDL", "/no-such-file"]:
            with self.subTest(path=path):
                reply = self.get(path, headers={"X-Request-Id": "probe-1"})
                self.assertEqual(reply.headers.get("X-Request-Id"), "probe-1")


class LocationTest(Gateway):
    def test_created_objects_are_named_by_location(self):
        session = self.login()
        for prefix in ["/api/", "/api/v2/"]:
            with self.subTest(prefix=prefix):
                name = "loc%d.test." % len(prefix)
                reply = requests.post(
                    self.base + prefix + "dnsZones", params={"session": session}, timeout=60,
                    json={"dnsZone": {"name": name, "type": "Master",
                                      "dnsServerRef": "dnsServers/ns1.example.com."}})
                self.assertEqual(reply.status_code, 201, reply.text)
                ref = reply.json()["result"]["ref"]
                self.assertEqual(reply.headers["Location"], prefix + ref)
                got = requests.get(self.base + reply.headers["Location"],
                                   params={"session": session}, timeout=60)
                self.assertEqual(got.status_code, 200, got.text)
                self.assertEqual(got.json()["result"]["dnsZone"]["name"], name)
                # Replies other than 201 name nothing.
                gone = requests.delete(self.base + reply.headers["Location"],
                                       params={"session": session}, timeout=60)
                self.assertEqual(gone.status_code, 204, gone.text)
                self.assertNotIn("Location", gone.headers)


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
