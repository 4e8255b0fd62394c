"""Programs of the sign-in tests: qfcentral with its store in memory and `qfws -f` on free
loopback ports (started through e2e_support), and a small SOAP client over python-requests."""

import xml.etree.ElementTree as ET

import e2e_support as e2e
from e2e_support import ADMIN_PASSWORD, ENVELOPE_NS, SERVICE, envelope, free_port  # noqa: F401


def start_central(binary, port, data_dir, demo=False):
    """qfcentral with a store in memory: the administrator only, or the demo data too."""
    return e2e.start_central(binary, port, data_dir, "-a", "127.0.0.1",
                             *([] if demo else ["--empty"]), database=":memory:")


def start_gateway(binary, port, data_dir, central_port, env=None, level=6, **preferences):
    return e2e.start_gateway(binary, port, data_dir, central_port, level=level, env=env,
                             **preferences)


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
