#!/usr/bin/python3
"""REST end to end: a real qfcentral with its demo data and a real `qfws -f` on free loopback
ports, driven by curl and python-requests; the served swagger document validated by
swagger-parser (node) and the documentation page loaded in headless Chromium."""

import argparse
import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import requests

from e2e_support import ADMIN_PASSWORD
import e2e_support as e2e

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def npm_dir():
    return os.environ.get("QF_NPM_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quillfen", "npm")


class RestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("rest-e2e-")
        central_port = e2e.free_port()
        cls.central = cls.tmp.add(e2e.start_central(ARGS.central, central_port,
                                                    os.path.join(cls.tmp.name, "central")))
        cls.port = e2e.free_port()
        gateway_dir = os.path.join(cls.tmp.name, "gateway")
        subprocess.run([os.path.join(ROOT, "scripts", "install-api-doc"),
                        os.path.join(gateway_dir, "doc")], check=True)
        cls.gateway = cls.tmp.add(e2e.start_gateway(ARGS.gateway, cls.port, gateway_dir,
                                                    central_port))
        cls.base = "http://127.0.0.1:%d/api/v2/" % cls.port
        cls.session = cls.login()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    @classmethod
    def login(cls, password=ADMIN_PASSWORD):
        reply = requests.post(cls.base + "command/login",
                              json={"loginName": "admin", "password": password}, timeout=60)
        if reply.status_code != 200:
            raise AssertionError("login: %d %s" % (reply.status_code, reply.text))
        return reply.json()["result"]["session"]

    def call(self, method, path, body=None, session=True, raw=None, headers=None, **query):
        if session:
            query.setdefault("session", self.session)
        kwargs = {"params": query, "timeout": 60, "headers": headers or {}}
        if raw is not None:
            kwargs["data"] = raw.encode("utf-8") if isinstance(raw, str) else raw
        elif body is not None:
            kwargs["json"] = body
        return requests.request(method, self.base + path, **kwargs)

    def curl(self, *args):
        """Runs curl; gives (status, body)."""
        out = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}"] + list(args),
                             check=True, capture_output=True, timeout=60).stdout.decode()
        body, _, status = out.rpartition("\n")
        return int(status), body

    def url(self, path, **query):
        session = query.pop("session", self.session)
        query["session"] = session
        return self.base + path + "?" + "&".join("%s=%s" % kv for kv in query.items())

    # ---- curl: the everyday calls ----

    def test_curl_lists_reads_creates_changes_and_deletes(self):
        status, body = self.curl(self.url("dnsZones", limit=2, offset=1))
        self.assertEqual(status, 200, body)
        zones = json.loads(body)["result"]
        self.assertEqual(len(zones["dnsZones"]), 2)
        self.assertGreaterEqual(zones["totalResults"], 5)

        status, body = self.curl(self.url("dnsZones", filter="corp"))
        self.assertEqual(status, 200, body)
        names = [z["name"] for z in json.loads(body)["result"]["dnsZones"]]
        self.assertEqual(names, ["corp.example.com."])

        # By name, then by the id its reference gives.
        status, body = self.curl(self.url("dnsZones/corp.example.com."))
        self.assertEqual(status, 200, body)
        zone = json.loads(body)["result"]["dnsZone"]
        self.assertEqual(zone["name"], "corp.example.com.")
        self.assertTrue(zone["ref"].startswith("dnsZones/"), zone["ref"])
        status, body = self.curl(self.url(zone["ref"]))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["result"]["dnsZone"]["name"], "corp.example.com.")

        status, body = self.curl(
            "-X", "POST", "-H", "Content-Type: application/json", self.url("dnsZones"),
            "--data", json.dumps({"dnsZone": {"name": "curl.test.", "type": "Master",
                                              "dnsServerRef": "dnsServers/ns1.example.com."}}))
        self.assertEqual(status, 201, body)
        ref = json.loads(body)["result"]["ref"]
        self.assertTrue(ref.startswith("dnsZones/"), ref)

        status, body = self.curl(
            "-X", "POST", "-H", "Content-Type: application/json", self.url(ref + "/dnsRecords"),
            "--data", json.dumps({"dnsRecord": {"name": "www", "type": "A", "ttl": "60",
                                                "data": "192.0.2.80"}}))
        self.assertEqual(status, 201, body)
        status, body = self.curl(self.url(ref + "/dnsRecords"))
        self.assertEqual(status, 200, body)
        records = json.loads(body)["result"]["dnsRecords"]
        self.assertIn(("www", "192.0.2.80"), [(r["name"], r["data"]) for r in records])

        status, body = self.curl(
            "-X", "PUT", "-H", "Content-Type: application/json", self.url(ref),
            "--data", json.dumps({"properties": {"description": "changed by curl"}}))
        self.assertEqual(status, 204, body)
        status, body = self.curl(self.url(ref))
        self.assertEqual(json.loads(body)["result"]["dnsZone"]["description"], "changed by curl")

        status, body = self.curl("-X", "DELETE", self.url(ref))
        self.assertEqual((status, body), (204, ""))
        status, body = self.curl(self.url(ref))
        self.assertEqual(status, 400, body)

    def test_curl_error_replies(self):
        status, body = self.curl(self.url("noSuchThing"))
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["error"],
                         {"code": 5001, "message": "Invalid REST command."})
        status, body = self.curl("-X", "POST", "-H", "Content-Type: application/json",
                                 self.url("dnsZones"), "--data", "   {")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["error"]["code"], 32700)
        status, body = self.curl("-X", "POST", "-H", "Content-Type: text/xml",
                                 self.url("dnsZones"), "--data", "<x/")
        self.assertEqual(status, 400)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "response")
        code = int(root.findtext("error/code"))
        self.assertGreater(code, 6000)
        self.assertLess(code, 6020)
        status, body = self.curl("-X", "POST", "-H", "Content-Type: application/json",
                                 self.base + "command/login",
                                 "--data", '{"loginName": "admin", "password": "wrong"}')
        self.assertEqual(status, 401, body)
        self.assertIn(json.loads(body)["error"]["code"], range(16394, 16398))
        status, body = self.curl(self.base + "dnsZones")
        self.assertEqual(status, 401, body)

    # ---- python-requests: the forms of a request ----

    def test_xml_request_gives_xml_reply(self):
        reply = self.call("POST", "dnsZones", raw="<AddDNSZone><dnsZone><name>xml.test.</name>"
                          "<type>Master</type><dnsServerRef>{#2-ns1.example.com.}</dnsServerRef>"
                          "</dnsZone></AddDNSZone>", headers={"Content-Type": "text/xml"})
        self.assertEqual(reply.status_code, 201, reply.text)
        root = ET.fromstring(reply.content)
        self.assertEqual(root.tag, "response")
        ref = root.findtext("result/ref")
        self.assertTrue(ref.startswith("dnsZones/"), reply.text)
        self.assertNotIn("type=", reply.text)
        self.assertEqual(self.call("DELETE", ref).status_code, 204)

    def test_query_wins_over_path_and_json_query_values(self):
        # The path names one zone, the query another: the query's value is sent.
        reply = self.call("GET", "dnsZones/nothing.invalid.", dnsZoneRef="{#4-corp.example.com.}")
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertEqual(reply.json()["result"]["dnsZone"]["name"], "corp.example.com.")

    def test_pretty_and_command_form(self):
        reply = self.call("GET", "dnsZones/corp.example.com.", pretty="YES")
        self.assertTrue(reply.text.startswith('{\n  "result": {\n'), reply.text[:40])
        reply = self.call("GET", "dnsZones/corp.example.com.", pretty="maybe")
        self.assertTrue(reply.text.startswith('{"result":{'), reply.text[:40])
        reply = self.call("POST", "command/GetDNSZones", body={"filter": "corp"})
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertEqual(reply.json()["result"]["totalResults"], 1)

    def test_custom_properties_as_a_map(self):
        reply = self.call("GET", "dnsZones", filter="example.com.", limit=10)
        zones = reply.json()["result"]["dnsZones"]
        owners = [z.get("customProperties") for z in zones if z["name"] == "example.com."]
        self.assertIn({"Owner": "alice"}, owners, reply.text)

    def test_text_round_trip(self):
        text = "caf\u00e9 \"quoted\" back\\slash tab\t"
        reply = self.call("POST", "dnsZones", body={"dnsZone": {
            "name": "text.test.", "type": "Master", "description": text,
            "dnsServerRef": "dnsServers/ns1.example.com."}})
        self.assertEqual(reply.status_code, 201, reply.text)
        ref = reply.json()["result"]["ref"]
        reply = self.call("GET", ref)
        self.assertEqual(reply.json()["result"]["dnsZone"]["description"], text)
        self.assertEqual(self.call("DELETE", ref).status_code, 204)

    def test_bad_paths_and_queries(self):
        # Odd paths get an answer of their own kind (never a server error), and the gateway
        # goes on serving.
        cases = ["dnsZones/" * 1000, "dnsZones%2F12", "dnsZones/%2e%2e/x", "//", "command/",
                 "dnsZones/12/nothing", "ranges/10.0.0.0/24/x/y/z", "users/a//b//c"]
        for path in cases:
            reply = self.call("GET", path)
            self.assertLess(reply.status_code, 500, path[:40])
            self.assertGreaterEqual(reply.status_code, 200, path[:40])
            if reply.content:
                self.assertIsInstance(reply.json(), dict)
        reply = self.call("GET", "dnsZones", filter="x" * 6000)
        self.assertEqual(reply.status_code, 200, reply.text[:200])
        self.assertEqual(reply.json()["result"]["totalResults"], 0)
        # Beyond the request-line limit of the HTTP layer: refused, and the gateway goes on.
        reply = self.call("GET", "dnsZones", filter="x" * 200000)
        self.assertGreaterEqual(reply.status_code, 400)
        reply = requests.get(self.base + "dnsZones?limit=1&limit=2&session=" + self.session,
                             timeout=60)
        self.assertEqual(reply.status_code, 200, reply.text)
        self.assertIn(len(reply.json()["result"]["dnsZones"]), (1, 2))
        reply = self.call("POST", "dnsZones", raw="name=x",
                          headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(reply.status_code, 400)
        self.assertEqual(self.call("GET", "dnsZones", limit=1).status_code, 200)

    def test_path_names_the_object_a_body_cannot_name_another(self):
        zones = {}
        for name in ("path.test.", "body.test."):
            reply = self.call("POST", "dnsZones", body={"dnsZone": {
                "name": name, "type": "Master", "description": "unchanged",
                "dnsServerRef": "dnsServers/ns1.example.com."}})
            self.assertEqual(reply.status_code, 201, reply.text)
            zones[name] = reply.json()["result"]["ref"]
        try:
            for body in ({"ref": zones["body.test."], "properties": {"description": "json"}},
                         "<SetProperties><ref>%s</ref><properties><property><name>description"
                         "</name><value>xml</value></property></properties></SetProperties>"
                         % zones["body.test."]):
                with self.subTest(body=body):
                    raw = body if isinstance(body, str) else None
                    reply = self.call("PUT", zones["path.test."], body=None if raw else body,
                                      raw=raw)
                    self.assertIn(reply.status_code, (200, 204), reply.text)
                    expected = "json" if raw is None else "xml"
                    zone = self.call("GET", zones["path.test."]).json()["result"]["dnsZone"]
                    self.assertEqual(zone["description"], expected)
                    other = self.call("GET", zones["body.test."]).json()["result"]["dnsZone"]
                    self.assertEqual(other["description"], "unchanged")
        finally:
            for ref in zones.values():
                self.call("DELETE", ref)
        # The swagger body of that PUT offers no reference of its own.
        document = requests.get("http://127.0.0.1:%d/api/swagger.json" % self.port,
                                timeout=60).json()
        put = document["paths"]["/dnsZones/{dnsZoneRef}"]["put"]
        schema = [p for p in put["parameters"] if p["in"] == "body"][0]["schema"]
        definition = document["definitions"][schema["$ref"].rsplit("/", 1)[1]]
        self.assertNotIn("ref", definition["properties"])
        self.assertNotIn("ref", definition.get("required", []))

    def test_ipam_records_convert_like_every_other_object(self):
        reply = self.call("GET", "ranges/10.10.0.0/24/ipamRecords")
        self.assertEqual(reply.status_code, 200, reply.text)
        records = reply.json()["result"]["ipamRecords"]
        self.assertEqual(sorted(r["address"] for r in records), ["10.10.0.10", "10.10.0.11"])
        for record in records:
            self.assertRegex(record["ref"], r"^ipamRecords/")
            self.assertRegex(record["rangeRef"], r"^ranges/")
            self.assertIsInstance(record.get("customProperties", {}), dict, record)
        one = self.call("GET", records[0]["ref"])
        self.assertEqual(one.status_code, 200, one.text)
        self.assertEqual(one.json()["result"]["ipamRecord"]["address"], records[0]["address"])

    def test_content_type_labels_what_is_sent(self):
        xml_body = "<GetDNSZones><filter>corp</filter></GetDNSZones>"
        json_body = json.dumps({"filter": "corp"})
        rpc_body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "GetDNSZones",
                               "params": {"session": self.session, "filter": "corp"}})
        soap_body = e2e.envelope("<GetDNSZones><session>%s</session><filter>corp</filter>"
                                 "</GetDNSZones>" % self.session)
        root = "http://127.0.0.1:%d" % self.port
        rest = self.base + "command/GetDNSZones?session=" + self.session
        cases = [
            # (what, method, url, body, request headers, reply form)
            ("REST GET asking for XML", "GET", self.base + "dnsZones?filter=corp&session="
             + self.session, None, {"Accept": "application/xml"}, "json"),
            ("REST XML body without a type", "POST", rest, xml_body, {}, "xml"),
            ("REST XML body labelled JSON", "POST", rest, xml_body,
             {"Content-Type": "application/json"}, "xml"),
            ("REST JSON body labelled XML", "POST", rest, json_body,
             {"Content-Type": "application/xml"}, "json"),
            ("JSON-RPC asking for XML", "POST", root + "/json", rpc_body,
             {"Accept": "application/xml"}, "json"),
            ("SOAP labelled JSON", "POST", root + "/Soap", soap_body,
             {"Content-Type": "application/json"}, "xml"),
            ("WSDL asking for JSON", "GET", root + "/WSDL", None,
             {"Accept": "application/json"}, "xml"),
        ]
        for what, method, url, body, headers, form in cases:
            with self.subTest(what):
                reply = requests.request(method, url, data=body, headers=headers, timeout=60)
                self.assertEqual(reply.status_code, 200, reply.text[:300])
                label = reply.headers["Content-Type"]
                if form == "json":
                    self.assertTrue(label.startswith("application/json"), label)
                    self.assertIsInstance(reply.json(), dict)
                else:
                    self.assertRegex(label, r"^(text|application)/xml", label)
                    ET.fromstring(reply.content)

    def test_cross_origin_fetch_from_chromium(self):
        # The page comes from 127.0.0.1, the API is called as localhost: another origin.
        reply = self.call("GET", "dnsZones", limit=1, headers={"Origin": "http://example.test"})
        self.assertEqual(reply.headers.get("Access-Control-Allow-Origin"), "*")
        self.assertNotIn("Access-Control-Allow-Credentials", reply.headers)
        result = subprocess.run(
            ["node", os.path.join(HERE, "cors_browser.js"),
             "http://127.0.0.1:%d/api/doc/index.html" % self.port,
             "http://localhost:%d/api/v2/" % self.port, self.session],
            capture_output=True, timeout=180, env=dict(os.environ, NODE_PATH=os.path.join(
                npm_dir(), "node_modules")))
        output = result.stdout.decode() + result.stderr.decode()
        self.assertEqual(result.returncode, 0, output)
        outcome = json.loads(result.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(outcome["origin"], "http://127.0.0.1:%d" % self.port)
        self.assertEqual(outcome["get"].get("status"), 200, outcome)
        self.assertEqual(len(outcome["get"]["body"]["result"]["dnsZones"]), 1, outcome)
        self.assertEqual(outcome["post"].get("status"), 200, outcome)
        self.assertEqual(outcome["post"]["body"]["result"]["totalResults"], 1, outcome)

    # ---- the API description ----

    def test_swagger_document_validates(self):
        reply = requests.get("http://127.0.0.1:%d/api/swagger.json" % self.port, timeout=60)
        self.assertEqual(reply.status_code, 200, reply.text[:200])
        document = reply.json()
        self.assertEqual(document["host"], "127.0.0.1:%d" % self.port)
        self.assertEqual(document["basePath"], "/api/v2")
        result = subprocess.run(
            ["node", os.path.join(HERE, "swagger_validate.js"),
             "http://127.0.0.1:%d/api/swagger.json" % self.port],
            capture_output=True, timeout=120, env=dict(os.environ, NODE_PATH=os.path.join(
                npm_dir(), "node_modules")))
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        self.assertIn("valid", result.stdout.decode())

    def test_documentation_page_in_chromium(self):
        shot = os.path.join(ARGS.output, "api-doc.png")
        result = subprocess.run(
            ["node", os.path.join(HERE, "api_doc_browser.js"),
             "http://127.0.0.1:%d/api/doc/index.html" % self.port, shot, "admin", ADMIN_PASSWORD],
            capture_output=True, timeout=180, env=dict(os.environ, NODE_PATH=os.path.join(
                npm_dir(), "node_modules")))
        output = result.stdout.decode() + result.stderr.decode()
        self.assertEqual(result.returncode, 0, output)
        self.assertIn("operations:", output)
        self.assertIn("written and read back: Zo\u00eb", output)
        self.assertTrue(os.path.getsize(shot) > 0)
        # The page's PUT stored the text unchanged, as every other client reads it.
        reply = self.call("GET", "dnsZones/corp.example.com.")
        self.assertEqual(reply.json()["result"]["dnsZone"]["description"], "Zo\u00eb")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--central", required=True)
    parser.add_argument("--output", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.output, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
