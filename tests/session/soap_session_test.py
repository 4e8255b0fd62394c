#!/usr/bin/python3
"""SOAP sessions end to end: a real qfcentral and a real `qfws -f` on free loopback ports,
driven by python-requests as a SOAP client over HTTP and by zeep with the central server's
WSDL."""

import argparse
import os
import signal
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import requests

from e2e_support import ADMIN_PASSWORD, ENVELOPE_NS, SERVICE, envelope
import e2e_support as e2e

ARGS = None


def start_central(port, data_dir, *extra):
    return e2e.start_central(ARGS.central, port, data_dir, *extra)


def start_gateway(port, data_dir, central_port, **preferences):
    return e2e.start_gateway(ARGS.gateway, port, data_dir, central_port, **preferences)


class Reply:
    def __init__(self, response, prefix="soap"):
        self.status = response.status_code
        self.text = response.text
        self.root = ET.fromstring(response.content)
        self.body = self.root.find("{%s}Body" % ENVELOPE_NS)
        if self.body is None:
            raise AssertionError("no %s:Body in %s" % (prefix, self.text))

    def first(self):
        return self.body[0] if len(self.body) else None

    def fault(self):
        fault = self.body.find("{%s}Fault" % ENVELOPE_NS)
        if fault is None:
            return None
        return {
            "faultcode": fault.findtext("faultcode"),
            "faultstring": fault.findtext("faultstring"),
            "errorcode": int(fault.findtext("detail/qffaultdetails/errorcode")),
        }

    def find(self, path):
        return self.body.find(path)


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("soap-session-")
        cls.central_port = e2e.free_port()
        cls.central_dir = os.path.join(cls.tmp.name, "central")
        cls.central = cls.tmp.add(start_central(cls.central_port, cls.central_dir))
        cls.gateway_port = e2e.free_port()
        cls.gateway = cls.tmp.add(start_gateway(cls.gateway_port,
                                                os.path.join(cls.tmp.name, "gateway"),
                                                cls.central_port, MaxUserSessions=3))
        cls.url = "http://127.0.0.1:%d/Soap" % cls.gateway_port

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def post(self, body, http=requests, url=None, **kwargs):
        response = http.post(url or self.url, data=body.encode("utf-8"),
                             headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60,
                             **kwargs)
        return Reply(response)

    def login(self, http=requests, name="admin", password=ADMIN_PASSWORD, url=None):
        reply = self.post(envelope("<login><loginName>%s</loginName><password>%s</password>"
                                   "</login>" % (name, password)), http=http, url=url)
        self.assertIsNone(reply.fault(), reply.text)
        session = reply.find(SERVICE + "LoginResponse/" + SERVICE + "session").text
        self.assertRegex(session, r"^[A-Za-z0-9_-]{42}$")
        return session

    def zones(self, session, http=requests, url=None, extra=""):
        return self.post(envelope("<GetDNSZones><session>%s</session>%s</GetDNSZones>"
                                  % (session, extra)), http=http, url=url)

    def assertFault(self, reply, code, text=None):
        self.assertEqual(reply.status, 200, reply.text)
        fault = reply.fault()
        self.assertIsNotNone(fault, reply.text)
        self.assertTrue(fault["faultcode"].endswith(":Client"), fault)
        self.assertEqual(fault["errorcode"], code, reply.text)
        if text is not None:
            self.assertEqual(fault["faultstring"], text)

    def test_login_command_session_hello_logout(self):
        session = self.login()
        reply = self.zones(session)
        self.assertIsNone(reply.fault(), reply.text)
        response = reply.first()
        self.assertEqual(response.tag, SERVICE + "GetDNSZonesResponse", reply.text)
        self.assertIn("example.com.", reply.text)

        reply = self.post(envelope("<session><session>%s</session></session>" % session))
        self.assertEqual(reply.find(SERVICE + "SessionResponse/" + SERVICE + "session").text,
                         session)
        reply = self.post(envelope("<hello><session>%s</session></hello>" % session))
        self.assertIsNone(reply.fault(), reply.text)
        self.assertEqual(len(reply.body), 0)
        reply = self.post(envelope("<logout><session>%s</session></logout>" % session))
        self.assertEqual(reply.first().tag, SERVICE + "LogoutResponse")
        self.assertFault(self.zones(session), 5003, "Invalid or expired session specified.")

    def test_faults(self):
        self.assertFault(self.zones("A" * 42), 5003)
        self.assertFault(self.post(envelope("<GetDNSZones/>")), 5002, "Missing Session ID.")
        self.assertFault(self.post("not xml"), 6000 + 16, "No document element found.")
        self.assertFault(self.post(envelope("<a><b></a>")), 6000 + 14)
        self.assertFault(self.post(envelope("")), 5001, "Invalid command.")
        reply = self.post(envelope("<login><loginName>admin</loginName><password>wrong"
                                   "</password></login>"))
        fault = reply.fault()
        self.assertIsNotNone(fault, reply.text)
        self.assertTrue(16394 <= fault["errorcode"] <= 16397, fault)

    def test_prefixes_multi_references_and_query_suffix(self):
        session = self.login()
        body = ('<ns1:GetDNSZones xmlns:ns1="urn:quillfen:central"><ns1:session>%s</ns1:session>'
                '<ns1:limit href="#l"/></ns1:GetDNSZones><value id="l">1</value>' % session)
        reply = self.post(envelope(body, "SOAP-ENV") + "?12345")
        self.assertIsNone(reply.fault(), reply.text)
        self.assertTrue(reply.text.startswith("<?xml"))
        self.assertIn("<SOAP-ENV:Envelope", reply.text)
        self.assertEqual(reply.text.count("<dnsZone>"), 1, reply.text)
        self.post(envelope("<logout><session>%s</session></logout>" % session))

    def test_user_limit(self):
        sessions = [self.login() for _ in range(3)]
        reply = self.post(envelope("<login><loginName>ADMIN</loginName><password>%s</password>"
                                   "</login>" % ADMIN_PASSWORD))
        self.assertFault(reply, 1030)
        for session in sessions:
            self.post(envelope("<logout><session>%s</session></logout>" % session))

    def test_implicit_session_from_basic_credentials(self):
        with requests.Session() as http:
            reply = self.post(envelope("<GetDNSZones/>"), http=http,
                              auth=("admin", ADMIN_PASSWORD))
            self.assertIsNone(reply.fault(), reply.text)
            reply = self.post(envelope("<session/>"), http=http, auth=("admin", ADMIN_PASSWORD))
            implicit = reply.first().find(SERVICE + "session").text
            self.assertRegex(implicit, r"^[A-Za-z0-9_-]{42}$")
            # The same connection without credentials: the implicit session is gone.
            self.assertFault(self.post(envelope("<GetDNSZones/>"), http=http), 5002)
        self.assertFault(self.zones(implicit), 5003)

    def test_zeep_client(self):
        import zeep
        import zeep.transports
        wsdl_path = os.path.join(self.tmp.name, "central.wsdl")
        with open(wsdl_path, "wb") as f:
            f.write(subprocess.run([ARGS.central, "--print-wsdl"], check=True,
                                   stdout=subprocess.PIPE).stdout)
        client = zeep.Client(wsdl_path, transport=zeep.transports.Transport(timeout=60))
        binding = next(iter(client.wsdl.bindings))
        service = client.create_service(binding, self.url)
        session = service.login(loginName="admin", password=ADMIN_PASSWORD)
        session_id = session if isinstance(session, str) else session["session"]
        self.assertRegex(session_id, r"^[A-Za-z0-9_-]{42}$")
        result = service.GetDNSZones(session=session_id, filter="corp")
        text = str(result)
        self.assertIn("corp.example.com.", text)
        self.assertNotIn("example.org.", text)
        service.logout(session=session_id)

    def test_zeep_reads_ipam_records_through_the_gateways_wsdl(self):
        import zeep
        import zeep.transports
        wsdl_url = self.url[:-len("/Soap")] + "/WSDL"
        client = zeep.Client(wsdl_url, transport=zeep.transports.Transport(timeout=60))
        service = client.service  # at the address the gateway's WSDL names
        session = service.login(loginName="admin", password=ADMIN_PASSWORD)
        session_id = session if isinstance(session, str) else session["session"]
        try:
            listed = service.GetIPAMRecords(session=session_id, rangeRef="{#6-10.10.0.0/24}")
            records = {r.address: r for r in listed.ipamRecords.ipamRecord}
            self.assertEqual(set(records), {"10.10.0.10", "10.10.0.11"}, listed)
            self.assertEqual(records["10.10.0.10"].hostname, "dc1.corp.example.com")
            one = service.GetIPAMRecord(session=session_id, addrRef=records["10.10.0.11"].ref)
            # zeep hands out a reply of one element as that element.
            one = one["ipamRecord"] if "ipamRecord" in one else one
            self.assertEqual(one.address, "10.10.0.11")
            self.assertEqual(one.state, "Assigned")
        finally:
            service.logout(session=session_id)


class ReconnectTest(unittest.TestCase):
    """The central server goes away under a live session."""

    def setUp(self):
        self.tmp = e2e.Workspace("soap-reconnect-")
        self.central_port = e2e.free_port()
        self.central_dir = os.path.join(self.tmp.name, "central")

    def tearDown(self):
        self.tmp.close()

    def start(self, *central_extra):
        self.central = self.tmp.add(start_central(self.central_port, self.central_dir,
                                                  *central_extra))
        if not hasattr(self, "gateway"):
            port = e2e.free_port()
            self.gateway = self.tmp.add(start_gateway(port, os.path.join(self.tmp.name, "gateway"),
                                                      self.central_port))
            self.url = "http://127.0.0.1:%d/Soap" % port

    def call(self, body):
        return Reply(requests.post(self.url, data=envelope(body).encode(), timeout=60))

    def login(self):
        reply = self.call("<login><loginName>admin</loginName><password>%s</password></login>"
                          % ADMIN_PASSWORD)
        return reply.find(SERVICE + "LoginResponse/" + SERVICE + "session").text

    def test_restart_between_requests_is_transparent(self):
        self.start()
        session = self.login()
        self.assertIsNone(self.call("<GetDNSZones><session>%s</session></GetDNSZones>"
                                    % session).fault())
        self.central.stop(signal.SIGKILL)
        self.start()
        reply = self.call("<GetDNSZones><session>%s</session></GetDNSZones>" % session)
        self.assertIsNone(reply.fault(), reply.text)
        self.assertIn("example.com.", reply.text)

    def test_second_break_ends_the_session(self):
        # Every connection is closed at its first command: the re-login's connection too.
        self.start("--drop-after", "1")
        session = self.login()
        reply = self.call("<GetDNSZones><session>%s</session></GetDNSZones>" % session)
        fault = reply.fault()
        self.assertEqual(reply.status, 200)
        self.assertIsNotNone(fault, reply.text)
        self.assertEqual(fault["errorcode"], 5003)
        self.assertEqual(fault["faultstring"], "Invalid or expired session.")
        reply = self.call("<session><session>%s</session></session>" % session)
        self.assertIsNone(reply.first().find(SERVICE + "session").text)

    def test_lost_connection_error_of_the_central_server_reaches_the_client_as_514(self):
        self.start("--fail-commands", "773")
        session = self.login()
        reply = self.call("<GetDNSZones><session>%s</session></GetDNSZones>" % session)
        fault = reply.fault()
        self.assertIsNotNone(fault, reply.text)
        self.assertEqual(fault["errorcode"], 514)
        self.assertEqual(fault["faultstring"], "Network connection was unexpectedly broken.")

    def test_no_sessions_allowed(self):
        self.start()
        port = e2e.free_port()
        self.tmp.add(start_gateway(port, os.path.join(self.tmp.name, "gateway0"),
                                   self.central_port, MaxUserSessions=0))
        reply = Reply(requests.post("http://127.0.0.1:%d/Soap" % port, timeout=60,
                                    data=envelope("<login><loginName>admin</loginName><password>"
                                                  "%s</password></login>" % ADMIN_PASSWORD)))
        self.assertEqual(reply.fault()["errorcode"], 1030)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--central", required=True)
    parser.add_argument("--repeat", type=int, default=1)
    ARGS, rest = parser.parse_known_args()
    for _ in range(ARGS.repeat):
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        if not program.result.wasSuccessful():
            sys.exit(1)
