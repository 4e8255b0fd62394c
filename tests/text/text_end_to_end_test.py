#!/usr/bin/python3
"""Text end to end: how the gateway takes text that clients send, through the real programs
(qfcentral with its demo data and `qfws -f` on free loopback ports), driven by python-requests
with raw bytes, and read back through JSON and through zeep.

One table covers every request style with and without a declared charset and the values that
used to be stored changed: a raw e-acute, a raw U+4E2D, the references &#233; and &#x4E2D;,
and a malformed byte. Each row states the value read back, or the refusal and that the value
before the write is still there. Then the URL path and filter (%C3%A9 and %E9), and a stored
control character read back through zeep and through JSON."""

import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import requests

from e2e_support import ADMIN_PASSWORD, ENVELOPE_NS, SERVICE
import e2e_support as e2e

ARGS = None

# The values written, as bytes on the wire.
VALUES = {
    "e raw": "Ren\u00e9".encode("utf-8"),
    "U+4E2D raw": "Ren\u4e2d".encode("utf-8"),
    "&#233;": b"Ren&#233;",
    "&#x4E2D;": b"Ren&#x4E2D;",
    "malformed": b"Ren\xe9e",
}

# What each value reads back as (a text), or the refusal (status, text the message names).
# JSON knows no character references: they are text there. Without a charset a malformed
# UTF-8 byte is a Latin-1 client's byte and is kept.
REFUSED_CJK = (400, "U+4E2D")
REFUSED_MALFORMED = (400, "0xE9 at offset")
EXPECTED = {
    "json": {
        ("utf-8", "e raw"): "Ren\u00e9",
        ("utf-8", "U+4E2D raw"): REFUSED_CJK,
        ("utf-8", "&#233;"): "Ren&#233;",
        ("utf-8", "&#x4E2D;"): "Ren&#x4E2D;",
        ("utf-8", "malformed"): REFUSED_MALFORMED,
        ("none", "e raw"): "Ren\u00e9",
        ("none", "U+4E2D raw"): REFUSED_CJK,
        ("none", "&#233;"): "Ren&#233;",
        ("none", "&#x4E2D;"): "Ren&#x4E2D;",
        ("none", "malformed"): "Ren\u00e9e",
    },
    "xml": {
        ("utf-8", "e raw"): "Ren\u00e9",
        ("utf-8", "U+4E2D raw"): REFUSED_CJK,
        ("utf-8", "&#233;"): "Ren\u00e9",
        ("utf-8", "&#x4E2D;"): REFUSED_CJK,
        ("utf-8", "malformed"): REFUSED_MALFORMED,
        ("none", "e raw"): "Ren\u00e9",
        ("none", "U+4E2D raw"): REFUSED_CJK,
        ("none", "&#233;"): "Ren\u00e9",
        ("none", "&#x4E2D;"): REFUSED_CJK,
        ("none", "malformed"): "Ren\u00e9e",
    },
}


class TextTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("text-e2e-")
        central_port = e2e.free_port()
        cls.central = cls.tmp.add(e2e.start_central(ARGS.central, central_port,
                                                    os.path.join(cls.tmp.name, "central")))
        cls.port = e2e.free_port()
        cls.gateway = cls.tmp.add(e2e.start_gateway(ARGS.gateway, cls.port,
                                                    os.path.join(cls.tmp.name, "gateway"),
                                                    central_port))
        cls.root = "http://127.0.0.1:%d" % cls.port
        cls.rest = cls.root + "/api/v2/"
        reply = requests.post(cls.rest + "command/login", timeout=60,
                              json={"loginName": "admin", "password": ADMIN_PASSWORD})
        assert reply.status_code == 200, reply.text
        cls.session = reply.json()["result"]["session"]
        reply = requests.post(cls.rest + "dnsZones", params={"session": cls.session}, timeout=60,
                              json={"dnsZone": {"name": "text.test.", "type": "Master",
                                                "dnsServerRef": "dnsServers/ns1.example.com."}})
        assert reply.status_code == 201, reply.text
        cls.ref = reply.json()["result"]["ref"]  # dnsZones/<id>
        status, root = cls.soap_call("<GetDNSZones><session>%s</session><filter>text.test."
                                     "</filter></GetDNSZones>" % cls.session)
        cls.internal_ref = root.find(".//%sref" % SERVICE).text

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    # ---- helpers ----

    @classmethod
    def soap_call(cls, body, content_type="text/xml; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        response = requests.post(cls.root + "/Soap", timeout=60, data=(
            b'<?xml version="1.0"?><soap:Envelope xmlns:soap="' + ENVELOPE_NS.encode() +
            b'"><soap:Body>' + body + b"</soap:Body></soap:Envelope>"),
            headers={"Content-Type": content_type})
        return response.status_code, ET.fromstring(response.content)

    def description(self):
        reply = requests.get(self.rest + self.ref, params={"session": self.session}, timeout=60)
        self.assertEqual(reply.status_code, 200, reply.text)
        return reply.json()["result"]["dnsZone"].get("description", "")

    def set_description(self, text):
        reply = requests.put(self.rest + self.ref, params={"session": self.session}, timeout=60,
                             json={"properties": {"description": text}})
        self.assertEqual(reply.status_code, 204, reply.text)

    def write(self, style, charset, value):
        """Writes value (bytes) as the zone's description in style; gives (status, the text of
        the error message or None)."""
        suffix = "; charset=utf-8" if charset == "utf-8" else ""
        if style == "JSON-RPC":
            body = (b'{"jsonrpc":"2.0","method":"SetProperties","id":1,"params":{"session":"' +
                    self.session.encode() + b'","ref":"' + self.internal_ref.encode() +
                    b'","properties":{"description":"' + value + b'"}}}')
            r = requests.post(self.root + "/json", data=body, timeout=60,
                              headers={"Content-Type": "application/json" + suffix})
            error = r.json().get("error") if r.content else None
            return r.status_code, error and "%d %s" % (error["code"], error["message"])
        if style == "REST JSON":
            body = b'{"properties":{"description":"' + value + b'"}}'
            r = requests.put(self.rest + self.ref, params={"session": self.session}, data=body,
                             timeout=60, headers={"Content-Type": "application/json" + suffix})
            error = r.json().get("error") if r.content else None
            return r.status_code, error and "%d %s" % (error["code"], error["message"])
        if style == "REST XML":
            body = (b"<SetProperties><properties><property><name>description</name><value>" +
                    value + b"</value></property></properties></SetProperties>")
            r = requests.put(self.rest + self.ref, params={"session": self.session}, data=body,
                             timeout=60, headers={"Content-Type": "text/xml" + suffix})
            if not r.content:
                return r.status_code, None
            root = ET.fromstring(r.content)
            code = root.findtext("error/code")
            return r.status_code, code and "%s %s" % (code, root.findtext("error/message"))
        body = (b"<SetProperties><session>" + self.session.encode() + b"</session><ref>" +
                self.internal_ref.encode() + b"</ref><properties><property><name>description"
                b"</name><value>" + value + b"</value></property></properties></SetProperties>")
        status, root = self.soap_call(body, "text/xml" + suffix)
        fault = root.find("{%s}Body/{%s}Fault" % (ENVELOPE_NS, ENVELOPE_NS))
        return status, fault is not None and "%s %s" % (
            fault.findtext("detail/qffaultdetails/errorcode"), fault.findtext("faultstring"))

    # ---- the table ----

    def test_values_by_style_and_charset(self):
        rows = []
        number = 0
        for style, form in (("JSON-RPC", "json"), ("REST JSON", "json"), ("REST XML", "xml"),
                            ("SOAP", "xml")):
            for charset in ("utf-8", "none"):
                for name, value in VALUES.items():
                    number += 1
                    before = "before-%d" % number
                    self.set_description(before)
                    expected = EXPECTED[form][(charset, name)]
                    status, error = self.write(style, charset, value)
                    after = self.description()
                    row = "%-9s charset=%-5s %-10s -> " % (style, charset, name)
                    with self.subTest(style=style, charset=charset, value=name):
                        if isinstance(expected, tuple):
                            self.assertEqual(status, expected[0], error)
                            self.assertIsNotNone(error)
                            self.assertIn(expected[1], error)
                            self.assertEqual(after, before, "a refused write changed the value")
                            rows.append(row + "refused %d (%s), value unchanged" % (status, error))
                        else:
                            self.assertIn(status, (200, 204), error)
                            self.assertFalse(error)
                            self.assertEqual(after, expected)
                            rows.append(row + "read back %r" % after)
        print("\n" + "\n".join(rows), file=sys.stderr)

    def test_unknown_charsets_are_refused_in_the_style_of_the_request(self):
        self.set_description("kept")
        for style in ("JSON-RPC", "REST JSON", "REST XML", "SOAP"):
            with self.subTest(style=style):
                value = b"Ren\x82"
                suffix = "; charset=koi8-r"
                if style == "JSON-RPC":
                    r = requests.post(self.root + "/json", timeout=60, data=(
                        b'{"jsonrpc":"2.0","method":"SetProperties","id":1,"params":{"session":"' +
                        self.session.encode() + b'","ref":"' + self.internal_ref.encode() +
                        b'","properties":{"description":"' + value + b'"}}}'),
                        headers={"Content-Type": "application/json" + suffix})
                    self.assertEqual(r.json()["error"]["code"], 32700)
                    message = r.json()["error"]["message"]
                elif style == "REST JSON":
                    r = requests.put(self.rest + self.ref, params={"session": self.session},
                                     data=b'{"properties":{"description":"' + value + b'"}}',
                                     headers={"Content-Type": "application/json" + suffix},
                                     timeout=60)
                    message = r.json()["error"]["message"]
                elif style == "REST XML":
                    r = requests.put(self.rest + self.ref, params={"session": self.session},
                                     data=b"<SetProperties/>", timeout=60,
                                     headers={"Content-Type": "text/xml" + suffix})
                    message = ET.fromstring(r.content).findtext("error/message")
                else:
                    r = requests.post(self.root + "/Soap", timeout=60, data=(
                        b'<?xml version="1.0" encoding="koi8-r"?><soap:Envelope xmlns:soap="' +
                        ENVELOPE_NS.encode() + b'"><soap:Body><hello/></soap:Body>'
                        b"</soap:Envelope>"), headers={"Content-Type": "text/xml"})
                    message = ET.fromstring(r.content).findtext(".//faultstring")
                self.assertEqual(r.status_code, 415, r.text)
                self.assertIn('"koi8-r" is not supported', message)
        self.assertEqual(self.description(), "kept")

    def test_an_xml_declaration_naming_latin1_is_honoured(self):
        body = ("<SetProperties><session>%s</session><ref>%s</ref><properties><property>"
                "<name>description</name><value>" % (self.session, self.internal_ref)).encode()
        envelope = (b'<?xml version="1.0" encoding="ISO-8859-1"?><soap:Envelope xmlns:soap="' +
                    ENVELOPE_NS.encode() + b'"><soap:Body>' + body + b"\xc3\xa9t\xe9</value>"
                    b"</property></properties></SetProperties></soap:Body></soap:Envelope>")
        r = requests.post(self.root + "/Soap", data=envelope, timeout=60,
                          headers={"Content-Type": "text/xml"})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.description(), "\u00c3\u00a9t\u00e9")

    # ---- URL path and query ----

    def test_url_path_and_filter_in_utf8_and_latin1(self):
        reply = requests.post(self.rest + "dnsZones", params={"session": self.session},
                              timeout=60, json={"dnsZone": {
                                  "name": "zo\u00e9.test.", "type": "Master",
                                  "dnsServerRef": "dnsServers/ns1.example.com."}})
        self.assertEqual(reply.status_code, 201, reply.text)
        ref = reply.json()["result"]["ref"]
        try:
            for encoded in ("zo%C3%A9.test.", "zo%E9.test."):
                with self.subTest(path=encoded):
                    r = requests.get(self.rest + "dnsZones/" + encoded + "?session=" +
                                     self.session, timeout=60)
                    self.assertEqual(r.status_code, 200, r.text)
                    self.assertEqual(r.json()["result"]["dnsZone"]["name"], "zo\u00e9.test.")
                with self.subTest(filter=encoded):
                    r = requests.get(self.rest + "dnsZones?filter=" + encoded + "&session=" +
                                     self.session, timeout=60)
                    self.assertEqual(r.status_code, 200, r.text)
                    self.assertEqual([z["name"] for z in r.json()["result"]["dnsZones"]],
                                     ["zo\u00e9.test."])
            # What python-requests sends for a text parameter: UTF-8, percent-encoded.
            r = requests.get(self.rest + "dnsZones", timeout=60,
                             params={"filter": "zo\u00e9", "session": self.session})
            self.assertEqual(r.status_code, 200, r.text)
            self.assertEqual(r.json()["result"]["totalResults"], 1)
            # A character the gateway cannot carry is refused in the request's style.
            r = requests.get(self.rest + "dnsZones?filter=%E4%B8%AD&session=" + self.session,
                             timeout=60)
            self.assertEqual(r.status_code, 400, r.text)
            self.assertIn("U+4E2D", r.json()["error"]["message"])
            r = requests.get(self.rest + "dnsZones/%E4%B8%AD?session=" + self.session, timeout=60)
            self.assertEqual(r.status_code, 400, r.text)
            self.assertIn("U+4E2D", r.json()["error"]["message"])
        finally:
            requests.delete(self.rest + ref, params={"session": self.session}, timeout=60)

    # ---- a control character read back ----

    def test_stored_control_character_reads_back_through_zeep_and_json(self):
        import zeep
        import zeep.transports
        self.set_description("ctl\u0001x")
        self.assertEqual(self.description(), "ctl\u0001x")
        reply = requests.get(self.rest + self.ref, params={"session": self.session}, timeout=60)
        self.assertIn('"ctl\\u0001x"', reply.text)

        wsdl_path = os.path.join(self.tmp.name, "central.wsdl")
        with open(wsdl_path, "wb") as f:
            f.write(subprocess.run([ARGS.central, "--print-wsdl"], check=True,
                                   stdout=subprocess.PIPE).stdout)
        client = zeep.Client(wsdl_path, transport=zeep.transports.Transport(timeout=60))
        service = client.create_service(next(iter(client.wsdl.bindings)), self.root + "/Soap")
        # The session did not ask for control characters to be replaced: XML 1.0 cannot
        # carry them, so they are replaced all the same, and the whole list stays readable.
        session = service.login(loginName="admin", password=ADMIN_PASSWORD)
        session = session if isinstance(session, str) else session["session"]
        result = service.GetDNSZones(session=session, filter="test.")
        names = {z["name"]: z["description"] for z in result["dnsZones"]["dnsZone"]}
        self.assertEqual(names.get("text.test."), "ctl?x", result)
        zone = service.GetDNSZone(session=session, dnsZoneRef=self.internal_ref)
        self.assertEqual(zone["description"], "ctl?x")
        service.logout(session=session)


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
