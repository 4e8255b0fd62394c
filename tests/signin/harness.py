"""Programs of the sign-in tests: qfcentral and `qfws -f` on free loopback ports, each with
its console log collected in a file, and a small SOAP client over python-requests."""

import os
import signal
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SERVICE = "{urn:quillfen:central}"
ADMIN_PASSWORD = "admin-pw"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Program:
    """A program in the foreground whose console log is collected in a file."""

    def __init__(self, args, ready_text, data_dir, env=None):
        self.args = args
        os.makedirs(data_dir, exist_ok=True)
        self.log_path = os.path.join(data_dir, "console-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")  # closed by stop()
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        while ready_text not in self.text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start:\n%s" % (args[0], self.text()))
            time.sleep(0.05)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def mark(self):
        """The log's length now: text(since=mark) shows only what came after."""
        return len(self.text())

    def since(self, mark):
        return self.text()[mark:]

    def wait_for(self, text, mark=0, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.since(mark):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def start_central(binary, port, data_dir, demo=False):
    """qfcentral with a store in memory: the administrator only, or the demo data too."""
    return Program([binary, "-f", "-a", "127.0.0.1", "-p", str(port), "-d", data_dir, "-ll4",
                    "--database", ":memory:", "--admin-password", ADMIN_PASSWORD]
                   + ([] if demo else ["--empty"]),
                   "Listening started on port [%d]." % port, data_dir)


def start_gateway(binary, port, data_dir, central_port, env=None, level=6, **preferences):
    os.makedirs(data_dir, exist_ok=True)
    entries = {"DefaultCentralServer": "127.0.0.1", "CentralServerPort": str(central_port)}
    entries.update({k: str(v) for k, v in preferences.items()})
    with open(os.path.join(data_dir, "preferences.cfg"), "w") as f:
        for key, value in entries.items():
            f.write('<%s value="%s" />\n' % (key, value))
    return Program([binary, "-f", "-4", "-p", str(port), "-d", data_dir, "-ll%d" % level],
                   "Listening started on port [%d]." % port, data_dir, env=env)


def envelope(body):
    return ('<?xml version="1.0"?><soap:Envelope xmlns:soap="{ns}"><soap:Body>{b}</soap:Body>'
            '</soap:Envelope>').format(ns=ENVELOPE_NS, b=body)


class Reply:
    def __init__(self, response):
        self.response = response
        self.status = response.status_code
        self.text = response.text
        self.body = None
        if response.content:
            root = ET.fromstring(response.content)
            self.body = root.find("{%s}Body" % ENVELOPE_NS)

    def first(self):
        return self.body[0] if self.body is not None and len(self.body) else None

    def fault_code(self):
        if self.body is None:
            return None
        fault = self.body.find("{%s}Fault" % ENVELOPE_NS)
        if fault is None:
            return None
        return int(fault.findtext("detail/qffaultdetails/errorcode"))

    def find(self, path):
        return self.body.find(path)


def soap(http, url, body, headers=None, **kwargs):
    all_headers = {"Content-Type": "text/xml; charset=utf-8"}
    all_headers.update(headers or {})
    response = http.post(url, data=envelope(body).encode("utf-8"), headers=all_headers,
                         timeout=60, **kwargs)
    return Reply(response)


def admin_session(http, url):
    reply = soap(http, url, "<login><loginName>admin</loginName><password>%s</password></login>"
                 % ADMIN_PASSWORD)
    return reply.find(SERVICE + "LoginResponse/" + SERVICE + "session").text


def add_user(http, url, session, name, authentication="Internal", password=None, sid=None):
    fields = "<name>%s</name><authenticationType>%s</authenticationType>" % (name, authentication)
    if password is not None:
        fields += "<password>%s</password>" % password
    if sid is not None:
        fields += "<sid>%s</sid>" % sid
    reply = soap(http, url, "<AddUser><session>%s</session><user>%s</user></AddUser>"
                 % (session, fields))
    if reply.fault_code() is not None:
        raise RuntimeError("AddUser %s failed: %s" % (name, reply.text))
