#!/usr/bin/python3
"""Report and log file downloads end to end: a real qfcentral (its log written to a file) and
real `qfws -f` gateways on free loopback ports, driven by python-requests over HTTP (SOAP and
REST). The files that arrive are compared byte for byte with what qfcentral holds: the report
contents in its SQLite store and its own log file."""

import argparse
import os
import re
import sqlite3
import sys
import unittest
import xml.etree.ElementTree as ET

import requests

from e2e_support import ENVELOPE_NS, SERVICE, envelope, write_preferences
import e2e_support as e2e

ARGS = None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fault_of(response):
    root = ET.fromstring(response.content)
    fault = root.find("{%s}Body/{%s}Fault" % (ENVELOPE_NS, ENVELOPE_NS))
    if fault is None:
        return None
    return (int(fault.findtext("detail/qffaultdetails/errorcode")), fault.findtext("faultstring"))


class Gateway:
    def __init__(self, folder, central_port, **preferences):
        self.port = e2e.free_port()
        self.program = e2e.start_gateway(ARGS.gateway, self.port, folder, central_port,
                                         **preferences)
        self.http = requests.Session()

    def soap(self, body):
        return self.http.post("http://127.0.0.1:%d/Soap" % self.port, data=envelope(body),
                              headers={"Content-Type": "text/xml; charset=utf-8"}, timeout=30)

    def login(self):
        response = self.soap("<Login><loginName>admin</loginName><password>admin</password>"
                             "</Login>")
        session = ET.fromstring(response.content).find(".//{0}LoginResponse/{0}session".format(SERVICE))
        assert session is not None, response.text
        return session.text

    def rest(self, path, **options):
        return self.http.get("http://127.0.0.1:%d/api/%s" % (self.port, path), timeout=30,
                             **options)

    def command(self, session, name, arguments=""):
        return self.soap("<%s><session>%s</session>%s</%s>" % (name, session, arguments, name))


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("download-")
        central_dir = os.path.join(cls.tmp.name, "central")
        cls.central_dir = central_dir
        cls.central_log = os.path.join(central_dir, "central.log")
        cls.store = os.path.join(central_dir, "central.sqlite")
        central_port = e2e.free_port()
        cls.central = cls.tmp.add(e2e.Program(
            [ARGS.central, "-f", "-a", "127.0.0.1", "-p", str(central_port), "-d", central_dir,
             "--database", cls.store, "-ll5", "-lf", cls.central_log],
            e2e.ready_text(central_port), central_dir, ready_log=cls.central_log))
        cls.gateway = Gateway(os.path.join(cls.tmp.name, "gateway"), central_port)
        cls.tmp.add(cls.gateway.program)
        # A gateway whose content limit is 1 KiB.
        cls.small = Gateway(os.path.join(cls.tmp.name, "small"), central_port, MaxContentSize=1)
        cls.tmp.add(cls.small.program)
        cls.session = cls.gateway.login()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def stored_report(self, ref):
        """The report content qfcentral keeps in its store for the object a reference names."""
        object_id = int(re.search(r"#(\d+)\}$", ref).group(1))
        with sqlite3.connect("file:%s?mode=ro" % self.store, uri=True) as db:
            row = db.execute("SELECT value FROM fields WHERE object = ? AND name = 'content'",
                             (object_id,)).fetchone()
        self.assertIsNotNone(row, ref)
        return row[0].encode("utf-8")

    def report_refs(self):
        response = self.gateway.command(self.session, "GetReports")
        refs = [e.text for e in ET.fromstring(response.content).iter(SERVICE + "ref")]
        self.assertTrue(refs, response.text)
        return refs

    def test_reports_arrive_as_stored(self):
        # A report made now, and every report of the demo data.
        made = self.gateway.command(
            self.session, "AddReportDefinition",
            "<reportDefinition><name>Usage now</name><reportSource>ipamUsage</reportSource>"
            "</reportDefinition>")
        self.assertIsNone(fault_of(made), made.text)
        refs = self.report_refs()
        self.assertGreaterEqual(len(refs), 2)
        for ref in refs:
            with self.subTest(ref=ref):
                response = self.gateway.command(self.session, "GetReportFile",
                                                "<ref>%s</ref>" % ref)
                self.assertEqual(response.status_code, 200)
                self.assertEqual(response.content, self.stored_report(ref))
                self.assertEqual(response.headers["Content-Length"], str(len(response.content)))
                # The central server's own headers reach the client; the file is labelled
                # as what it is, not as the SOAP reply it replaces.
                self.assertRegex(response.headers["Content-Disposition"],
                                 r'^attachment; filename=".+\.csv"$')
                self.assertEqual(response.headers["Content-Type"], "text/csv")
        # The command name is recognised whatever its case.
        lower = self.gateway.command(self.session, "getreportfile", "<ref>%s</ref>" % refs[0])
        self.assertEqual(lower.content, self.stored_report(refs[0]))

    def test_reports_through_rest(self):
        ref = self.report_refs()[0]
        number = re.search(r"#(\d+)\}$", ref).group(1)
        for name, path, options in (
                ("session argument", "reports/%s/file" % number,
                 {"params": {"session": self.session}}),
                ("Basic credentials, version 2", "v2/reports/%s/file" % number,
                 {"auth": ("admin", "admin")})):
            with self.subTest(name):
                response = self.gateway.rest(path, **options)
                self.assertEqual(response.status_code, 200, response.content[:300])
                self.assertEqual(response.content, self.stored_report(ref))
                self.assertEqual(response.headers["Content-Length"], str(len(response.content)))
                self.assertIn("Content-Disposition", response.headers)
                self.assertEqual(response.headers["Content-Type"], "text/csv")
        # The command form of the REST paths.
        log = self.gateway.rest("command/DownloadLogFile", params={"session": self.session})
        self.assertEqual(log.status_code, 200)
        self.assertEqual(log.headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(log.content, read(self.central_log)[:len(log.content)])
        # A failed REST download is the JSON error with status 400.
        write_preferences(self.central_dir, {"NulInContent": 3})
        try:
            failed = self.gateway.rest("reports/%s/file" % number,
                                       params={"session": self.session})
        finally:
            os.remove(os.path.join(self.central_dir, "preferences.cfg"))
        self.assertEqual(failed.status_code, 400)
        self.assertEqual(failed.json(), {"error": {"code": 5001,
                                                   "message": "Download failed: invalid content."}})

    def test_log_file_is_the_central_servers_own(self):
        response = self.gateway.command(self.session, "DownloadLogFile")
        self.assertEqual(response.status_code, 200)
        on_disk = read(self.central_log)
        # The file grows while we read it: what came is what it held when it was sent.
        self.assertGreater(len(response.content), 0)
        self.assertEqual(response.content, on_disk[:len(response.content)])
        self.assertIn(b'User "admin" logged in', response.content)
        self.assertEqual(response.headers["Content-Disposition"],
                         'attachment; filename="central.log"')
        last = self.gateway.command(self.session, "downloadlogfile", "<limit>2</limit>")
        self.assertEqual(last.content.count(b"\n"), 2, last.content)
        self.assertIn(last.content, read(self.central_log))

    def test_content_cut_short_fails(self):
        # qfcentral puts a NUL byte into every file it sends: the content the gateway reads
        # ends there, shorter than its Content-Length.
        write_preferences(self.central_dir, {"NulInContent": 3})
        try:
            for name, arguments in (("GetReportFile", "<ref>%s</ref>" % self.report_refs()[0]),
                                    ("DownloadLogFile", "")):
                with self.subTest(command=name):
                    response = self.gateway.command(self.session, name, arguments)
                    self.assertEqual(response.status_code, 200)
                    self.assertEqual(fault_of(response),
                                     (5001, "Download failed: invalid content."))
                    self.assertNotIn("Content-Disposition", response.headers)
        finally:
            os.remove(os.path.join(self.central_dir, "preferences.cfg"))
        again = self.gateway.command(self.session, "DownloadLogFile")
        self.assertIsNone(fault_of_safe(again), again.content[:200])

    def test_file_over_the_content_limit_is_refused(self):
        session = self.small.login()
        for _ in range(200):  # commands until the central server's log passes 2 KiB
            if os.path.getsize(self.central_log) > 2048:
                break
            self.small.command(session, "GetDNSZones")
        self.assertGreater(os.path.getsize(self.central_log), 2048)
        response = self.small.command(session, "DownloadLogFile")
        self.assertEqual(response.status_code, 200)
        self.assertEqual(fault_of(response),
                         (5001, "Download failed: the file is larger than 1 KiB."))
        # The session and its connection go on.
        zones = self.small.command(session, "GetDNSZones")
        self.assertIsNone(fault_of(zones), zones.text)
        small = self.small.command(session, "DownloadLogFile", "<limit>1</limit>")
        self.assertEqual(small.content.count(b"\n"), 1, small.content)

    def test_downloads_need_a_session(self):
        for body in ("<GetReportFile><ref>{#34-#1}</ref></GetReportFile>",
                     "<DownloadLogFile><session>no-such-session</session></DownloadLogFile>"):
            with self.subTest(body=body):
                response = self.gateway.soap(body)
                self.assertEqual(response.status_code, 200)
                self.assertIn(fault_of(response)[0], (5002, 5003))


def fault_of_safe(response):
    try:
        return fault_of(response)
    except ET.ParseError:
        return None  # not XML: a file


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--central", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
