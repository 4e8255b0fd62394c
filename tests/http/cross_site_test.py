#!/usr/bin/python3
"""Requests from other sites' pages, end to end: a real qfcentral and a real `qfws -f` on free
loopback ports, driven by python-requests and curl. A request that carries HTTP credentials
and names, in Origin, a page that is neither the gateway's own nor allowed is refused with 403
before anything runs; clients that name no origin, the gateway's own pages, allowed sites and
requests that carry only a session argument go through."""

import json
import os
import subprocess
import unittest

import requests

from e2e_support import ADMIN_PASSWORD
import e2e_support as e2e

ARGS = None
ALLOWED = "https://app.example"
EVIL = "http://evil.example"
AUTH = ("admin", ADMIN_PASSWORD)


class CrossSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("http-cross-site-")
        root = cls.tmp.name
        central_port = e2e.free_port()
        cls.tmp.add(e2e.start_central(ARGS.central, central_port, os.path.join(root, "central")))
        cls.port = e2e.free_port()
        cls.gateway = cls.tmp.add(e2e.start_gateway(
            ARGS.gateway, cls.port, os.path.join(root, "gateway"), central_port,
            AuthorizationMethods="Basic", AllowedOrigins=ALLOWED + ", http://tools.example:81"))
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def zones(self, origin=None, content_type="text/plain", auth=AUTH, session=None, path="/json"):
        """GetDNSZones as a page would send it: a simple POST that needs no pre-flight."""
        params = {"session": session} if session else {}
        body = json.dumps({"jsonrpc": "2.0", "method": "GetDNSZones", "params": params, "id": 7})
        headers = {"Content-Type": content_type}
        if origin:
            headers["Origin"] = origin
        return requests.post(self.base + path, data=body, headers=headers, auth=auth, timeout=60)

    def executed(self, mark):
        return "Request(GetDNSZones) from" in self.gateway.since(mark)

    def assertRan(self, response, mark):
        self.assertEqual(response.status_code, 200, response.text)
        self.assertIn("dnsZones", response.json()["result"])
        self.assertTrue(self.gateway.wait_for("Request(GetDNSZones) from", mark))

    def test_credentials_from_another_sites_page_are_refused_before_anything_runs(self):
        for origin, content_type in [(EVIL, "text/plain"),
                                     (EVIL, "application/x-www-form-urlencoded"),
                                     ("null", "text/plain"),
                                     ("http://127.0.0.1:%d" % (self.port + 1), "text/plain"),
                                     ("http://tools.example", "text/plain")]:
            with self.subTest(origin=origin, content_type=content_type):
                mark = self.gateway.mark()
                response = self.zones(origin, content_type)
                self.assertEqual(response.status_code, 403)
                self.assertEqual(response.content, b"")
                self.assertTrue(self.gateway.wait_for(
                    'Refused a cross-site request with credentials from [127.0.0.1]: Origin '
                    '"%s"' % origin, mark))
                self.assertFalse(self.executed(mark))

        # SOAP and REST alike.
        mark = self.gateway.mark()
        soap = requests.post(self.base + "/Soap", data=e2e.envelope("<GetDNSZones/>"),
                             headers={"Content-Type": "text/plain", "Origin": EVIL}, auth=AUTH,
                             timeout=60)
        self.assertEqual(soap.status_code, 403)
        rest = requests.get(self.base + "/api/DNSZones", headers={"Origin": EVIL}, auth=AUTH,
                            timeout=60)
        self.assertEqual(rest.status_code, 403)
        self.assertNotIn("executed in", self.gateway.since(mark))

    def test_clients_without_an_origin_own_pages_and_allowed_sites_run(self):
        for origin in [None, "http://127.0.0.1:%d" % self.port, ALLOWED,
                       "http://tools.example:81"]:
            with self.subTest(origin=origin):
                mark = self.gateway.mark()
                self.assertRan(self.zones(origin), mark)

    def test_a_session_argument_alone_is_not_affected(self):
        login = requests.post(self.base + "/json", timeout=60, data=json.dumps(
            {"jsonrpc": "2.0", "method": "login", "id": 1,
             "params": {"loginName": "admin", "password": ADMIN_PASSWORD}}),
            headers={"Content-Type": "application/json"})
        self.assertEqual(login.status_code, 200, login.text)
        session = login.json()["result"]["session"]
        mark = self.gateway.mark()
        self.assertRan(self.zones(EVIL, auth=None, session=session), mark)

    def test_curl(self):
        body = json.dumps({"jsonrpc": "2.0", "method": "GetDNSZones", "params": {}, "id": 1})
        base = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                "admin:" + ADMIN_PASSWORD, "-H", "Content-Type: application/json", "--data",
                body, self.base + "/json"]
        self.assertEqual(subprocess.run(base, capture_output=True, text=True,
                                        timeout=60).stdout, "200")
        refused = subprocess.run(base + ["-H", "Origin: " + EVIL], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(refused.stdout, "403")


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
