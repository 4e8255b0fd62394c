#!/usr/bin/python3
"""JSON-RPC and the WSDL end to end: a real qfcentral and a real `qfws -f` on free loopback
ports, driven by python-requests as a JSON-RPC client, by zeep loading /WSDL from the gateway,
and by the node JSON-RPC client jayson (jsonrpc_jayson.js)."""

import argparse
import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import requests

from e2e_support import ADMIN_PASSWORD, SERVICE
from e2e_support import ENVELOPE_NS as SOAP_NS
import e2e_support as e2e

ARGS = None


def start_central(port, data_dir):
    return e2e.start_central(ARGS.central, port, data_dir)


def start_gateway(port, data_dir, central_port):
    return e2e.start_gateway(ARGS.gateway, port, data_dir, central_port, level=5)


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("jsonrpc-")
        cls.central_port = e2e.free_port()
        cls.central = cls.tmp.add(start_central(cls.central_port,
                                                os.path.join(cls.tmp.name, "central")))
        cls.gateway_port = e2e.free_port()
        cls.gateway = cls.tmp.add(start_gateway(cls.gateway_port,
                                                os.path.join(cls.tmp.name, "gateway"),
                                                cls.central_port))
        cls.base = "http://127.0.0.1:%d" % cls.gateway_port

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def rpc(self, method, params=None, id=1, http=requests, raw=None, query=""):
        body = {"jsonrpc": "2.0", "method": method, "id": id}
        if params is not None:
            body["params"] = params
        response = http.post(self.base + "/json" + query,
                             data=raw if raw is not None else json.dumps(body),
                             headers={"Content-Type": "application/json; charset=utf-8"},
                             timeout=60)
        self.assertEqual(response.headers["Content-Type"], "application/json; charset=utf-8")
        return response.status_code, response.json()

    def login(self):
        status, reply = self.rpc("login", {"loginName": "admin", "password": ADMIN_PASSWORD})
        self.assertEqual(status, 200, reply)
        self.assertEqual(set(reply), {"jsonrpc", "result", "id"})
        session = reply["result"]["session"]
        self.assertRegex(session, r"^[A-Za-z0-9_-]{42}$")
        return session

    def soap(self, body):
        response = requests.post(self.base + "/Soap", data=e2e.envelope(body).encode("utf-8"),
                                 headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=60)
        return response.status_code, ET.fromstring(response.content)


class JsonRpcTest(Gateway):
    def test_login_list_reference_logout(self):
        session = self.login()
        status, reply = self.rpc("GetDNSZones", {"session": session, "filter": "corp"}, id=2)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["id"], 2)
        result = reply["result"]
        zones = result["dnsZones"]
        self.assertIsInstance(zones, list)
        names = [zone["name"] for zone in zones]
        self.assertIn("corp.example.com.", names)
        self.assertNotIn("example.org.", names)
        self.assertIsInstance(result["totalResults"], int)
        self.assertEqual(result["totalResults"], len(zones))

        zone = zones[0]
        status, reply = self.rpc("GetDNSZone", {"session": session, "dnsZoneRef": zone["ref"]},
                                 id="a1")
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["id"], "a1")
        self.assertEqual(reply["result"]["dnsZone"]["name"], zone["name"])
        self.assertEqual(reply["result"]["dnsZone"]["ref"], zone["ref"])

        status, reply = self.rpc("hello", {"session": session}, id=3)
        self.assertEqual((status, reply), (200, {"jsonrpc": "2.0", "id": 3}))
        status, reply = self.rpc("logout", {"session": session}, id=4)
        self.assertEqual(status, 200, reply)
        status, reply = self.rpc("GetDNSZones", {"session": session}, id=5)
        self.assertEqual(status, 400)
        self.assertEqual(reply, {"jsonrpc": "2.0", "id": 5, "error": {
            "code": 5003, "message": "Invalid or expired session specified."}})

    def test_errors(self):
        cases = [
            ("", 32700, None),
            ('{"jsonrpc": "2.0", "method": "hello", "params": {', 32700, None),
            ('{"jsonrpc": "1.0", "method": "hello", "params": {}, "id": 1}', 32600, None),
            ('{"jsonrpc": "2.0", "method": "hello", "id": 8}', 5001, 8),
            ('{"jsonrpc": "2.0", "method": "GetDNSZones", "params": {"a": "\\u4e2d"}, "id": 1}',
             32700, None),
            ('{"jsonrpc": "2.0", "method": "GetDNSZones", "params": {"a": %s1%s}}'
             % ("[" * 5000, "]" * 5000), 32700, None),
        ]
        for raw, code, id in cases:
            status, reply = self.rpc(None, raw=raw.encode("utf-8"))
            self.assertEqual(status, 400, raw[:60])
            self.assertEqual(reply["jsonrpc"], "2.0")
            self.assertEqual(reply["error"]["code"], code, reply)
            self.assertEqual(reply["id"], id)

    def test_batches(self):
        session = self.login()

        def call(id, session=session):
            return {"jsonrpc": "2.0", "method": "GetDNSZones", "id": id,
                    "params": {"session": session, "filter": "corp"}}
        note = {"jsonrpc": "2.0", "method": "hello", "params": {"session": session}}

        # Elements run in order, each on its own session argument; an element that is no
        # request gets its error in its place, a notification gets nothing.
        status, reply = self.rpc(None, raw=json.dumps(
            [call(1), 7, note, call("stale", session="x" * 42), call(2)]))
        self.assertEqual(status, 200, reply)
        self.assertEqual([r["id"] for r in reply], [1, None, "stale", 2], reply)
        self.assertEqual(reply[1]["error"]["code"], 32600)
        self.assertEqual(reply[2]["error"]["code"], 5003)
        for r in (reply[0], reply[3]):
            self.assertEqual([z["name"] for z in r["result"]["dnsZones"]], ["corp.example.com."])

        # An empty array, or one that does not parse, is answered with one error.
        for raw, code in [("[ ]", 32600), ('[{"jsonrpc": "2.0"}', 32700),
                          ('[{"jsonrpc": "2.0"},]', 32700)]:
            status, reply = self.rpc(None, raw=raw)
            self.assertEqual(status, 400, raw)
            self.assertEqual(reply["error"]["code"], code, reply)
            self.assertIsNone(reply["id"])

        # Only notifications: they run, and nothing is answered.
        response = requests.post(self.base + "/json", data=json.dumps([note, note]), timeout=60,
                                 headers={"Content-Type": "application/json"})
        self.assertEqual((response.status_code, response.content), (204, b""))

    def test_pretty(self):
        response = requests.post(self.base + "/json?pretty=1", timeout=60,
                                 data='{"jsonrpc":"2.0","method":"session","params":{},"id":1}')
        self.assertEqual(response.text,
                         '{\n  "jsonrpc": "2.0",\n  "result": {\n    "session": ""\n  },\n'
                         '  "id": 1\n}')

    def test_latin_text_reads_back_through_every_style(self):
        session = self.login()
        status, reply = self.rpc("GetDNSZones", {"session": session, "filter": "corp"})
        ref = reply["result"]["dnsZones"][0]["ref"]
        status, reply = self.rpc("SetProperties", {
            "session": session, "ref": ref,
            "properties": {"description": "caf\u00e9 \u00ff"}})
        self.assertEqual(status, 200, reply)

        status, reply = self.rpc("GetDNSZone", {"session": session, "dnsZoneRef": ref})
        self.assertEqual(reply["result"]["dnsZone"]["description"], "caf\u00e9 \u00ff")
        status, root = self.soap("<GetDNSZone><session>%s</session><dnsZoneRef>%s</dnsZoneRef>"
                                 "</GetDNSZone>" % (session, ref))
        self.assertEqual(status, 200)
        description = root.find(".//%sdescription" % SERVICE)
        self.assertEqual(description.text, "caf\u00e9 \u00ff")

        # Written through SOAP, read through JSON-RPC.
        status, root = self.soap(
            "<SetProperties><session>%s</session><ref>%s</ref><properties><property>"
            "<name>description</name><value>\u00e9t\u00e9</value></property></properties>"
            "</SetProperties>" % (session, ref))
        self.assertEqual(status, 200, ET.tostring(root))
        status, reply = self.rpc("GetDNSZone", {"session": session, "dnsZoneRef": ref})
        self.assertEqual(reply["result"]["dnsZone"]["description"], "\u00e9t\u00e9")

        # A character the gateway cannot carry is refused, and nothing changes.
        status, reply = self.rpc("SetProperties", {
            "session": session, "ref": ref, "properties": {"description": "\u4e2d"}})
        self.assertEqual(status, 400)
        self.assertEqual(reply["error"]["code"], 32700)
        self.assertIn("U+4E2D", reply["error"]["message"])
        status, reply = self.rpc("GetDNSZone", {"session": session, "dnsZoneRef": ref})
        self.assertEqual(reply["result"]["dnsZone"]["description"], "\u00e9t\u00e9")
        self.rpc("logout", {"session": session})

    def test_utf8_bodies_with_characters_beyond_latin_are_refused(self):
        session = self.login()
        body = ('{"jsonrpc":"2.0","method":"GetDNSZones","params":{"session":"%s",'
                '"filter":"\u4e2d"},"id":6}' % session)
        status, reply = self.rpc(None, raw=body.encode("utf-8"))
        self.assertEqual(status, 400)
        self.assertEqual(reply["error"]["code"], 32700)
        self.assertIn("U+4E2D", reply["error"]["message"])
        status, root = self.soap("<GetDNSZones><session>%s</session><filter>\u4e2d</filter>"
                                 "</GetDNSZones>" % session)
        self.assertEqual(status, 400)
        fault = root.find("{%s}Body/{%s}Fault" % (SOAP_NS, SOAP_NS))
        self.assertIn("U+4E2D", fault.findtext("faultstring"))
        self.rpc("logout", {"session": session})

    def test_jayson_client(self):
        node_dir = ARGS.node_modules
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jsonrpc_jayson.js")
        env = dict(os.environ, NODE_PATH=node_dir)
        run = subprocess.run(["node", script, str(self.gateway_port), ADMIN_PASSWORD],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=120)
        output = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 0, output)
        self.assertIn("jayson: ok", output)


class WSDLTest(Gateway):
    def test_zeep_through_the_plain_path(self):
        self.zeep_round_trip(self.base + "/WSDL", self.base + "/soap")

    def test_zeep_through_the_web_extension_path(self):
        self.zeep_round_trip(self.base + "/_qfwebext/qfwebext.dll?/WSDL",
                             self.base + "/_qfwebext/qfwebext.dll?Soap")

    def zeep_round_trip(self, wsdl_url, expected_address):
        import zeep
        import zeep.transports
        client = zeep.Client(wsdl_url, transport=zeep.transports.Transport(timeout=60))
        addresses = [port.binding_options["address"]
                     for service in client.wsdl.services.values()
                     for port in service.ports.values()]
        self.assertTrue(addresses)
        for address in addresses:
            self.assertEqual(address, expected_address)
        # The default service posts to the address the WSDL names.
        session = client.service.login(loginName="admin", password=ADMIN_PASSWORD)
        session_id = session if isinstance(session, str) else session["session"]
        result = client.service.GetDNSZones(session=session_id, filter="corp")
        self.assertIn("corp.example.com.", str(result))
        client.service.logout(session=session_id)

    def test_namespaces_and_description_page(self):
        everything = requests.get(self.base + "/WSDL", timeout=60)
        self.assertEqual(everything.status_code, 200)
        self.assertIn("text/xml", everything.headers["Content-Type"])
        dns_only = requests.get(self.base + "/WSDL?ns=dns", timeout=60)
        self.assertEqual(dns_only.status_code, 200)
        self.assertIn(b'name="GetDNSZones"', dns_only.content)
        self.assertNotIn(b'name="GetFolders"', dns_only.content)
        self.assertIn(b'name="GetFolders"', everything.content)

        page = requests.get(self.base + "/WSDLDoc", timeout=60)
        self.assertEqual(page.status_code, 200)
        self.assertEqual(page.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertTrue(page.text.startswith(
            '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" '
            '"http://www.w3.org/TR/html4/strict.dtd">'), page.text[:200])
        self.assertIn("GetDNSZones", page.text)

    def test_cache_is_filled_by_the_first_login_only(self):
        log = self.gateway.text()
        session = self.login()
        self.rpc("logout", {"session": session})
        session = self.login()
        self.rpc("logout", {"session": session})
        added = self.gateway.text()[len(log):]
        fetches = added.count("loadWSDLIfNeeded - retrieving a new WSDL")
        self.assertLessEqual(fetches, 1, added)
        self.assertIn("loadWSDLIfNeeded - retrieving a new WSDL", self.gateway.text())


class UnreachableTest(unittest.TestCase):
    def test_fault_documents(self):
        with e2e.Workspace("jsonrpc-down-") as tmp:
            port = e2e.free_port()
            tmp.add(start_gateway(port, os.path.join(tmp.name, "gateway"), e2e.free_port()))
            base = "http://127.0.0.1:%d" % port
            wsdl = requests.get(base + "/WSDL", timeout=120)
            self.assertEqual(wsdl.status_code, 500)
            root = ET.fromstring(wsdl.content)
            self.assertEqual(root.tag, "{%s}Envelope" % SOAP_NS)
            fault = root.find("{%s}Body/{%s}Fault" % (SOAP_NS, SOAP_NS))
            self.assertIsNotNone(fault, wsdl.text)
            page = requests.get(base + "/WSDLDoc", timeout=120)
            self.assertEqual(page.status_code, 500)
            doctype, _, rest = page.text.partition(">")
            self.assertTrue(doctype.startswith("<!DOCTYPE HTML PUBLIC"))
            self.assertIn("Fault>", rest)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--central", required=True)
    parser.add_argument("--node-modules", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
