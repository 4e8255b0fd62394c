#!/usr/bin/python3
"""The gateway as an operator configures and watches it, end to end with real qfcentral and
`qfws -f` programs on loopback, driven by python-requests: a fixed central server holds on every
login path, body traces keep session ids out of the log, and requests before the first login
share one temporary command description."""

import os
import unittest

import requests

from e2e_support import ADMIN_PASSWORD, envelope
import e2e_support as e2e

ARGS = None
LOGIN_LINE = 'User "admin" logged in from'
DESCRIPTION_LINE = "Command description sent to"


def json_rpc(port, method, params, **query):
    return requests.post("http://127.0.0.1:%d/json" % port, params=query, timeout=60,
                         json={"jsonrpc": "2.0", "id": 1, "method": method, "params": params})


class FixedCentralServerTest(unittest.TestCase):
    """Two central servers on the same port, one on 127.0.0.1 (the gateways' default) and one
    on 127.0.0.2; a gateway with FixedCentralServer=1 and one without."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("gateway-fixed-")
        port = e2e.free_port()
        cls.default = cls.tmp.add(e2e.start_central(
            ARGS.central, port, os.path.join(cls.tmp.name, "default"), "-a", "127.0.0.1"))
        cls.other = cls.tmp.add(e2e.start_central(
            ARGS.central, port, os.path.join(cls.tmp.name, "other"), "-a", "127.0.0.2"))
        cls.gateways = {}
        for fixed in (True, False):
            gateway_port = e2e.free_port()
            cls.tmp.add(e2e.start_gateway(
                ARGS.gateway, gateway_port, os.path.join(cls.tmp.name, "gateway-%d" % fixed),
                port, FixedCentralServer=int(fixed)))
            cls.gateways[fixed] = gateway_port

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    # Each login path asks for the other server; it gives the HTTP status and the session id.
    @staticmethod
    def login_json_rpc(port):
        reply = json_rpc(port, "login", {"loginName": "admin", "password": ADMIN_PASSWORD,
                                         "server": "127.0.0.2"})
        return reply.status_code, reply.json().get("result", {}).get("session")

    @staticmethod
    def login_rest_command(port):
        reply = requests.post("http://127.0.0.1:%d/api/v2/command/login" % port,
                              params={"server": "127.0.0.2"}, timeout=60,
                              json={"loginName": "admin", "password": ADMIN_PASSWORD})
        return reply.status_code, reply.json().get("result", {}).get("session")

    @staticmethod
    def login_basic(port):
        # A fresh connection: Basic credentials open a session of that connection.
        reply = requests.get("http://127.0.0.1:%d/api/v2/dnsZones" % port, timeout=60,
                             params={"server": "127.0.0.2", "limit": 1},
                             auth=("admin", ADMIN_PASSWORD))
        return reply.status_code, "basic" if reply.status_code == 200 else None

    def test_every_login_path_reaches_the_fixed_server_only(self):
        paths = {"JSON-RPC login": self.login_json_rpc,
                 "command/login?server=": self.login_rest_command,
                 "Basic with ?server=": self.login_basic}
        for fixed, reached in ((True, self.default), (False, self.other)):
            missed = self.other if fixed else self.default
            for name, login in paths.items():
                with self.subTest(path=name, fixed=fixed):
                    reached_mark, missed_mark = reached.mark(), missed.mark()
                    status, session = login(self.gateways[fixed])
                    self.assertEqual(status, 200)
                    self.assertTrue(session)
                    self.assertTrue(reached.wait_for(LOGIN_LINE, reached_mark),
                                    reached.since(reached_mark))
                    self.assertNotIn(LOGIN_LINE, missed.since(missed_mark))

    def test_pre_login_information_reports_the_fixed_server(self):
        for fixed in (True, False):
            with self.subTest(fixed=fixed):
                reply = requests.post(
                    "http://127.0.0.1:%d/api/v2/command/web_getPreLoginInfo" % self.gateways[fixed],
                    json={}, timeout=60)
                self.assertEqual(reply.status_code, 200, reply.text)
                self.assertIs(reply.json()["result"]["centralServerFixed"], fixed)


class TracesAndDescriptionTest(unittest.TestCase):
    """A gateway tracing at level 7 that has not seen a login yet."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("gateway-traces-")
        central_port = e2e.free_port()
        cls.central = cls.tmp.add(e2e.start_central(ARGS.central, central_port,
                                                    os.path.join(cls.tmp.name, "central")))
        cls.port = e2e.free_port()
        cls.gateway = cls.tmp.add(e2e.start_gateway(ARGS.gateway, cls.port,
                                                    os.path.join(cls.tmp.name, "gateway"),
                                                    central_port, level=7))
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def test_1_requests_before_a_login_share_one_temporary_description(self):
        mark = self.central.mark()
        calls = [
            lambda: requests.post(self.base + "/api/v2/command/web_getPreLoginInfo", json={},
                                  timeout=60),
            lambda: requests.get(self.base + "/api/swagger.json", timeout=60),
            lambda: requests.get(self.base + "/api/command/web_getPreLoginInfo", timeout=60),
        ]
        for call in calls:
            reply = call()
            self.assertEqual(reply.status_code, 200, reply.text[:300])
        self.assertEqual(self.central.since(mark).count(DESCRIPTION_LINE), 1,
                         self.central.since(mark))
        # A login brings the real description once; later requests use it.
        session = json_rpc(self.port, "login", {"loginName": "admin",
                                                "password": ADMIN_PASSWORD}).json()
        session = session["result"]["session"]
        for call in calls:
            self.assertEqual(call().status_code, 200)
        self.assertEqual(json_rpc(self.port, "logout", {"session": session}).status_code, 200)
        self.assertEqual(self.central.since(mark).count(DESCRIPTION_LINE), 2,
                         self.central.since(mark))

    def test_2_body_traces_keep_session_ids_out_of_the_log(self):
        mark = self.gateway.mark()
        reply = json_rpc(self.port, "login", {"loginName": "admin", "password": ADMIN_PASSWORD})
        session = reply.json()["result"]["session"]
        # The id in a JSON-RPC body, a SOAP body, a REST query and a REST XML body.
        self.assertEqual(json_rpc(self.port, "GetDNSZones",
                                  {"session": session, "filter": "corp"}).status_code, 200)
        soap = requests.post(self.base + "/Soap", timeout=60,
                             headers={"Content-Type": "text/xml; charset=utf-8"},
                             data=envelope("<GetDNSZones><session>%s</session><filter>corp"
                                           "</filter></GetDNSZones>" % session))
        self.assertEqual(soap.status_code, 200, soap.text)
        rest = requests.get(self.base + "/api/v2/dnsZones", timeout=60,
                            params={"session": session, "filter": "corp"})
        self.assertEqual(rest.status_code, 200, rest.text)
        xml = requests.post(self.base + "/api/v2/command/GetDNSZones", timeout=60,
                            data="<GetDNSZones><session>%s</session><filter>corp</filter>"
                                 "</GetDNSZones>" % session)
        self.assertEqual(xml.status_code, 200, xml.text)
        self.assertEqual(json_rpc(self.port, "logout", {"session": session}).status_code, 200)

        log = self.gateway.since(mark)
        self.assertNotIn(session, log)
        # Bodies are still traced: masked where an id may be, in full elsewhere (the REST
        # reply carries no id).
        self.assertIn("SENSITIVE DATA", log)
        self.assertIn("corp.example.com.", log)
        self.assertNotIn("Assertion failed", log)


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
