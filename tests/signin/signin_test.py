#!/usr/bin/python3
"""Sign-in end to end. A Kerberos realm of its own (an MIT KDC in a temporary folder on a
free loopback port), a real qfcentral and a real `qfws -f`; clients: curl --negotiate,
python-gssapi (Kerberos, and NTLM through gss-ntlmssp with an NTLM user file),
requests-kerberos, and python-requests for Basic, the external sign-in callback and the
pre-login information."""

import base64
import os
import re
import subprocess
import sys
import unittest

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import harness  # noqa: E402
import kdc  # noqa: E402
from harness import SERVICE, soap  # noqa: E402

ARGS = None
HOST = "localhost"
SERVICE_PRINCIPAL = "HTTP/%s@%s" % (HOST, kdc.REALM)
NTLM_OID = "1.3.6.1.4.1.311.2.2.10"
SESSION_ID = re.compile(r"^[A-Za-z0-9_-]{42}$")
ZONES = "<GetDNSZones/>"


def negotiate(token):
    return "Negotiate " + base64.b64encode(token).decode()


def server_token(response):
    value = response.headers.get("WWW-Authenticate", "")
    if not value.startswith("Negotiate "):
        return None
    return base64.b64decode(value[len("Negotiate "):])


def start_realm(cls, prefix):
    """Gives the test class cls.tmp, a workspace; cls.realm, a realm running in it that knows
    the gateway's service (its key in cls.keytab); and cls.ntlm_users, an NTLM user file
    naming NTDOM\\bob."""
    cls.tmp = e2e.Workspace(prefix)
    cls.realm = cls.tmp.add(kdc.Realm(os.path.join(cls.tmp.name, "realm"), host=HOST))
    cls.keytab = os.path.join(cls.tmp.name, "http.keytab")
    cls.realm.add_service("HTTP/" + HOST, cls.keytab)
    cls.ntlm_users = os.path.join(cls.tmp.name, "ntlm-users")
    with open(cls.ntlm_users, "w") as f:
        f.write("NTDOM:bob:bob-pw\n")


class NegotiateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_realm(cls, "signin-negotiate-")
        root = cls.tmp.name
        cls.realm.add_user("alice", "alice-pw")
        cls.realm.add_user("carol", "carol-pw")  # known to the realm, not to the central server
        # This process is the client: alice's tickets, the NTLM user file for NTLM clients.
        cls.alice_cache = os.path.join(root, "alice.ccache")
        cls.client_env = cls.realm.kinit("alice", "alice-pw", cls.alice_cache)
        cls.client_env["NTLM_USER_FILE"] = cls.ntlm_users
        os.environ.update({k: v for k, v in cls.client_env.items()
                           if k.startswith("KRB5") or k == "NTLM_USER_FILE"})

        cls.central_port = harness.free_port()
        cls.central = cls.tmp.add(harness.start_central(
            ARGS.central, cls.central_port, os.path.join(root, "central"), demo=True))
        gateway_env = dict(cls.realm.env)
        gateway_env.pop("KRB5CCNAME", None)
        gateway_env["NTLM_USER_FILE"] = cls.ntlm_users
        cls.gateway_port = harness.free_port()
        cls.gateway = cls.tmp.add(harness.start_gateway(
            ARGS.gateway, cls.gateway_port, os.path.join(root, "gateway"), cls.central_port,
            env=gateway_env, AuthorizationMethods="Basic, Kerberos, NTLM",
            PrincipalName=SERVICE_PRINCIPAL, KeytabFile=cls.keytab))
        cls.url = "http://%s:%d/Soap" % (HOST, cls.gateway_port)
        admin = harness.admin_session(requests, cls.url)
        harness.add_user(requests, cls.url, admin, kdc.REALM + "\\alice", "Windows",
                         sid="alice@" + kdc.REALM)
        harness.add_user(requests, cls.url, admin, "NTDOM\\bob", "Windows")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def kerberos_token(self):
        import gssapi
        target = gssapi.Name("HTTP@" + HOST, gssapi.NameType.hostbased_service)
        context = gssapi.SecurityContext(name=target, usage="initiate",
                                         mech=gssapi.MechType.kerberos)
        return context.step()

    def spnego_context(self):
        import gssapi
        target = gssapi.Name("HTTP@" + HOST, gssapi.NameType.hostbased_service)
        spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
        return gssapi.SecurityContext(name=target, usage="initiate", mech=spnego,
                                      flags=[gssapi.RequirementFlag.mutual_authentication])

    def assertZones(self, reply):
        self.assertIsNone(reply.fault_code(), reply.text + self.gateway.text()[-3000:])
        self.assertEqual(reply.first().tag, SERVICE + "GetDNSZonesResponse", reply.text)
        self.assertIn("corp.example.com.", reply.text)

    def test_curl_negotiate_runs_a_command(self):
        mark = self.gateway.mark()
        central_mark = self.central.mark()
        result = subprocess.run(
            ["curl", "-sS", "--fail-with-body", "--negotiate", "-u", ":",
             "-H", "Content-Type: text/xml; charset=utf-8",
             "--data-binary", harness.envelope(ZONES), self.url],
            env=self.client_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(b"GetDNSZonesResponse", result.stdout)
        self.assertIn(b"corp.example.com.", result.stdout)
        log = self.gateway.since(mark)
        self.assertIn("Authorization - Success", log)
        self.assertIn("Authorization successful: User: alice - Domain: %s - SID: alice@%s"
                      % (kdc.REALM, kdc.REALM), log)
        self.assertIn("xmlSessionManager::addSession - server: 127.0.0.1:%d, user: %s\\alice"
                      % (self.central_port, kdc.REALM), log)
        self.assertTrue(self.central.wait_for('User "%s\\alice" logged in' % kdc.REALM,
                                              central_mark))
        # The trace shows the token's framing, never the ticket.
        self.assertIn("qfSSPI::acceptSecurityContext - packet in ...", log)
        self.assertRegex(log, r"Packet::Data:  60 82 [0-9a-f ]+ \.\.\. \(\d+ bytes not logged\)")

    def test_python_gssapi_session_and_a_request_without_credentials(self):
        with requests.Session() as http:
            # Mutual authentication: the reply carries the server's last token.
            context = self.spnego_context()
            reply = soap(http, self.url, ZONES,
                         headers={"Authorization": negotiate(context.step())})
            self.assertZones(reply)
            final = server_token(reply.response)
            self.assertIsNotNone(final, reply.response.headers)
            context.step(final)
            self.assertTrue(context.complete)

            # The same account again on the same connection keeps the implicit session.
            response = http.post(self.url, data=harness.envelope("<session/>"),
                                 headers={"Authorization": negotiate(self.kerberos_token()),
                                          "Content-Type": "text/xml"}, timeout=60)
            implicit = harness.Reply(response).find(
                SERVICE + "SessionResponse/" + SERVICE + "session").text
            self.assertRegex(implicit, SESSION_ID)

            # Without Authorization the connection runs without credentials, and the
            # implicit session is gone.
            self.assertEqual(soap(http, self.url, ZONES).fault_code(), 5002)
        reply = soap(requests, self.url,
                     "<GetDNSZones><session>%s</session></GetDNSZones>" % implicit)
        self.assertEqual(reply.fault_code(), 5003, reply.text + "\n".join(l for l in self.gateway.text().splitlines() if "HEADER" not in l and "DATA" not in l)[-7000:])

    def test_requests_kerberos(self):
        from requests_kerberos import HTTPKerberosAuth, REQUIRED
        auth = HTTPKerberosAuth(mutual_authentication=REQUIRED, force_preemptive=True)
        self.assertZones(soap(requests, self.url, ZONES, auth=auth))

    def test_parallel_handshakes(self):
        # The connections share the gateway's acceptor credentials: handshakes of Kerberos and
        # NTLM clients at the same time all succeed.
        import concurrent.futures
        import gssapi
        ntlm = gssapi.OID.from_int_seq(NTLM_OID)

        def kerberos_client(_):
            return soap(requests, self.url, ZONES,
                        headers={"Authorization": negotiate(self.kerberos_token())})

        def ntlm_client(_):
            creds = gssapi.Credentials(name=gssapi.Name("NTDOM\\bob", gssapi.NameType.user),
                                       usage="initiate", mechs=[ntlm])
            target = gssapi.Name("HTTP@" + HOST, gssapi.NameType.hostbased_service)
            context = gssapi.SecurityContext(name=target, creds=creds, usage="initiate",
                                             mech=ntlm)
            with requests.Session() as http:
                first = soap(http, self.url, ZONES,
                             headers={"Authorization": negotiate(context.step())})
                return soap(http, self.url, ZONES, headers={
                    "Authorization": negotiate(context.step(server_token(first.response)))})

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            replies = list(pool.map(kerberos_client, range(12))) + \
                list(pool.map(ntlm_client, range(12)))
        for reply in replies:
            self.assertZones(reply)

    def test_bad_token_drops_the_handshake(self):
        with requests.Session() as http:
            mark = self.gateway.mark()
            reply = soap(http, self.url, ZONES,
                         headers={"Authorization": negotiate(b"\x60\x09not-a-token")})
            # No credentials: the command needs a session (a SOAP fault travels with 200).
            self.assertEqual(reply.status, 200)
            self.assertEqual(reply.fault_code(), 5002, reply.text)
            log = self.gateway.since(mark)
            self.assertRegex(log, r"qfSSPI::acceptSecurityContext - (Invalid token|returning \w+)")
            self.assertRegex(log, r"Authorization error; error 0x[0-9A-F]{4,} <[^>]+>")
            self.assertNotIn("Authorization - Success", log)
            # The connection's state was dropped: a new handshake on it succeeds.
            reply = soap(http, self.url, ZONES,
                         headers={"Authorization": negotiate(self.kerberos_token())})
            self.assertZones(reply)

    def test_odd_headers_never_break_the_connection(self):
        cases = ["Negotiate", "Negotiate ", "Negotiate " + "A" * 12000, "Negotiate !!!!",
                 "NTLM TlRMTVNTUAABAAAA", "Bearer secret", "", "Basic", "Basic !!!"]
        with requests.Session() as http:
            for header in cases:
                reply = soap(http, self.url, ZONES, headers={"Authorization": header})
                self.assertEqual(reply.fault_code(), 5002, (header[:20], reply.text))
            self.assertZones(soap(http, self.url, ZONES,
                                  headers={"Authorization": negotiate(self.kerberos_token())}))
        self.assertNotIn("secret", self.gateway.text())

    def test_replayed_token_is_refused(self):
        token = self.kerberos_token()
        self.assertZones(soap(requests, self.url, ZONES,
                              headers={"Authorization": negotiate(token)}))
        mark = self.gateway.mark()
        reply = soap(requests, self.url, ZONES, headers={"Authorization": negotiate(token)})
        self.assertEqual(reply.fault_code(), 5002, reply.text)
        self.assertIn("Authorization error; error 0x", self.gateway.since(mark))

    def test_account_unknown_to_the_central_server(self):
        env = self.realm.kinit("carol", "carol-pw", os.path.join(self.tmp.name, "carol.cc"))
        result = subprocess.run(
            ["curl", "-sS", "--negotiate", "-u", ":", "-H", "Content-Type: text/xml",
             "--data-binary", harness.envelope(ZONES), self.url],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(b"<errorcode>16394</errorcode>", result.stdout)

    def test_json_rpc_and_rest_challenge_then_curl_negotiate(self):
        base = "http://%s:%d" % (HOST, self.gateway_port)
        body = '{"jsonrpc":"2.0","method":"GetDNSZones","params":{},"id":7}'
        # Without credentials or a session: 401 with the Negotiate challenge.
        for method, url, data in (("POST", base + "/json", body),
                                  ("GET", base + "/api/v2/dnsZones", None)):
            response = requests.request(method, url, data=data, timeout=60,
                                        headers={"Content-Type": "application/json"})
            self.assertEqual(response.status_code, 401, url + " " + response.text)
            self.assertIn("Negotiate", response.headers.get("WWW-Authenticate", ""), url)
        # curl answers the challenge with alice's ticket and the command runs.
        for args in (["--data-binary", body, base + "/json"], [base + "/api/v2/dnsZones"]):
            result = subprocess.run(
                ["curl", "-sS", "--fail-with-body", "--negotiate", "-u", ":",
                 "-H", "Content-Type: application/json"] + args,
                env=self.client_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr.decode() + result.stdout.decode())
            self.assertIn(b"corp.example.com.", result.stdout, args)

    def test_basic_still_accepted(self):
        self.assertZones(soap(requests, self.url, ZONES, auth=("admin", harness.ADMIN_PASSWORD)))
        reply = soap(requests, self.url, ZONES, auth=("admin", "wrong"))
        self.assertEqual(reply.fault_code(), 16394, reply.text)
        self.assertNotIn("wrong", self.gateway.text())

    def test_ntlm_three_legs(self):
        import gssapi
        ntlm = gssapi.OID.from_int_seq(NTLM_OID)
        creds = gssapi.Credentials(name=gssapi.Name("NTDOM\\bob", gssapi.NameType.user),
                                   usage="initiate", mechs=[ntlm])
        target = gssapi.Name("HTTP@" + HOST, gssapi.NameType.hostbased_service)
        context = gssapi.SecurityContext(name=target, creds=creds, usage="initiate", mech=ntlm)
        mark = self.gateway.mark()
        with requests.Session() as http:
            # 1: no credentials; a SOAP command without a session answers a fault.
            self.assertEqual(soap(http, self.url, ZONES).fault_code(), 5002)
            # 2: the negotiate message gets 401 with the challenge, nothing executed.
            first = soap(http, self.url, ZONES,
                         headers={"Authorization": negotiate(context.step())})
            self.assertEqual(first.status, 401)
            self.assertEqual(first.text, "")
            challenge = server_token(first.response)
            self.assertTrue(challenge.startswith(b"NTLMSSP\0\x02\0\0\0"), challenge[:12])
            # 3: the authenticate message runs the command.
            reply = soap(http, self.url, ZONES,
                         headers={"Authorization": negotiate(context.step(challenge))})
            self.assertEqual(reply.status, 200)
            self.assertZones(reply)
        log = self.gateway.since(mark)
        self.assertIn("Authorization - Negotiate - Need to continue", log)
        self.assertIn("NTLM::Signature: NTLMSSP", log)
        self.assertIn("NTLM::Type: 1", log)
        self.assertIn("NTLM::Type: 2", log)
        self.assertIn("NTLM::Type: 3", log)
        self.assertRegex(log, r"NTLM::Data:  \(\d+ bytes not logged\)")
        self.assertIn("Authorization successful: User: bob - Domain: NTDOM - SID: bob@NTDOM", log)

    def test_ntlm_through_spnego_with_curl(self):
        env = dict(self.client_env)
        env["KRB5CCNAME"] = "FILE:" + os.path.join(self.tmp.name, "no-tickets")
        env["NTLMUSER"] = "bob"
        mark = self.gateway.mark()
        result = subprocess.run(
            ["curl", "-sS", "--negotiate", "-u", ":", "-H", "Content-Type: text/xml",
             "--data-binary", harness.envelope(ZONES), self.url],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(b"corp.example.com.", result.stdout)
        self.assertIn("Authorization successful: User: bob - Domain: NTDOM",
                      self.gateway.since(mark))

    def test_wrong_ntlm_password(self):
        import gssapi
        ntlm = gssapi.OID.from_int_seq(NTLM_OID)
        creds = gssapi.raw.acquire_cred_with_password(
            gssapi.Name("NTDOM\\bob", gssapi.NameType.user), b"not-bobs", usage="initiate",
            mechs=[ntlm]).creds
        target = gssapi.Name("HTTP@" + HOST, gssapi.NameType.hostbased_service)
        context = gssapi.SecurityContext(name=target, creds=creds, usage="initiate", mech=ntlm)
        mark = self.gateway.mark()
        with requests.Session() as http:
            first = soap(http, self.url, ZONES,
                         headers={"Authorization": negotiate(context.step())})
            self.assertEqual(first.status, 401)
            reply = soap(http, self.url, ZONES, headers={
                "Authorization": negotiate(context.step(server_token(first.response)))})
            self.assertEqual(reply.fault_code(), 5002, reply.text)
        log = self.gateway.since(mark)
        self.assertIn("Authorization error; error 0x", log)
        self.assertNotIn("not-bobs", log)


class KerberosOnlyTest(unittest.TestCase):
    """A gateway configured for Kerberos alone refuses NTLM."""

    @classmethod
    def setUpClass(cls):
        start_realm(cls, "signin-kerberos-")
        root = cls.tmp.name
        os.environ["NTLM_USER_FILE"] = cls.ntlm_users
        cls.central_port = harness.free_port()
        cls.central = cls.tmp.add(harness.start_central(
            ARGS.central, cls.central_port, os.path.join(root, "central")))
        env = dict(cls.realm.env)
        env["KRB5_KTNAME"] = cls.keytab
        env["NTLM_USER_FILE"] = cls.ntlm_users
        cls.gateway_port = harness.free_port()
        cls.gateway = cls.tmp.add(harness.start_gateway(
            ARGS.gateway, cls.gateway_port, os.path.join(root, "gateway"), cls.central_port,
            env=env, AuthorizationMethods="Kerberos"))
        cls.url = "http://%s:%d/Soap" % (HOST, cls.gateway_port)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def test_ntlm_refused_and_basic_not_enabled(self):
        import gssapi
        ntlm = gssapi.OID.from_int_seq(NTLM_OID)
        creds = gssapi.Credentials(name=gssapi.Name("NTDOM\\bob", gssapi.NameType.user),
                                   usage="initiate", mechs=[ntlm])
        target = gssapi.Name("HTTP@" + HOST, gssapi.NameType.hostbased_service)
        context = gssapi.SecurityContext(name=target, creds=creds, usage="initiate", mech=ntlm)
        mark = self.gateway.mark()
        reply = soap(requests, self.url, ZONES,
                     headers={"Authorization": negotiate(context.step())})
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.fault_code(), 5002, reply.text)
        reply = soap(requests, self.url, ZONES, auth=("admin", harness.ADMIN_PASSWORD))
        self.assertEqual(reply.fault_code(), 5002, reply.text)
        log = self.gateway.since(mark)
        self.assertIn("Authorization error; error 0x", log)
        self.assertIn("Client asked for Basic Authorization but it is not enabled", log)
        self.assertIn('Authorization Negotiate: "Kerberos"', self.gateway.text())


class ExternalSignInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.Workspace("signin-external-")
        root = cls.tmp.name
        cls.central_port = harness.free_port()
        cls.central = cls.tmp.add(harness.start_central(
            ARGS.central, cls.central_port, os.path.join(root, "central")))
        cls.gateway_port = harness.free_port()
        cls.gateway = cls.tmp.add(harness.start_gateway(
            ARGS.gateway, cls.gateway_port, os.path.join(root, "gateway"), cls.central_port,
            HideDefaultLoginForm=1, PreferExternalAuthentication=0,
            LoginFootnote="Ask the help desk."))
        cls.base = "http://127.0.0.1:%d" % cls.gateway_port
        cls.url = cls.base + "/Soap"
        # A second gateway whose central server does not listen.
        cls.dead_port = harness.free_port()
        cls.lonely_port = harness.free_port()
        cls.lonely = cls.tmp.add(harness.start_gateway(
            ARGS.gateway, cls.lonely_port, os.path.join(root, "lonely"), cls.dead_port,
            AuthorizationMethods="Basic,Kerberos"))
        admin = harness.admin_session(requests, cls.url)
        reply = soap(requests, cls.url,
                     "<AddUser><session>%s</session><user><name>carol</name>"
                     "<authenticationType>Internal</authenticationType><password>c-pw</password>"
                     "</user></AddUser>" % admin)
        ref = reply.first().find(SERVICE + "ref").text
        reply = soap(requests, cls.url,
                     "<qf_SetExternalIdentities><session>%s</session><userRef>%s</userRef>"
                     "<externalIdentities><externalIdentity><subject>sub-carol</subject>"
                     "<provider>OpenIdProvider</provider></externalIdentity>"
                     "</externalIdentities></qf_SetExternalIdentities>" % (admin, ref))
        assert reply.fault_code() is None, reply.text

    @classmethod
    def tearDownClass(cls):
        cls.tmp.close()

    def callback(self, path, base=None, **kwargs):
        response = requests.get((base or self.base) + path, allow_redirects=False, timeout=60,
                                **kwargs)
        self.assertEqual(response.status_code, 307, response.text)
        self.assertEqual(response.text, "")
        return response.headers["Location"]

    def test_found_user_gets_a_session(self):
        location = self.callback("/auth_cb/OpenIdProvider?code=sub-carol&state=xyz")
        self.assertTrue(location.startswith("/?session="), location)
        session = location[len("/?session="):]
        self.assertRegex(session, SESSION_ID)
        reply = soap(requests, self.url,
                     "<GetDNSZones><session>%s</session></GetDNSZones>" % session)
        self.assertIsNone(reply.fault_code(), reply.text)
        self.assertIn('User "carol" logged in', self.central.text())

    def test_found_user_with_curl_and_a_post_body(self):
        result = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
             "--data", "id_token=abc", self.base + "/AUTH_CB/OpenIdProvider?subject=sub-carol"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        status, location = result.stdout.decode().split(" ", 1)
        self.assertEqual(status, "307")
        self.assertRegex(location, r"/\?session=[A-Za-z0-9_-]{42}$")

    def test_unknown_user_follows_the_central_servers_redirect(self):
        self.assertEqual(self.callback("/auth_cb/OpenIdProvider?code=nobody"),
                         "/?login_error=16397&error_msg=Unknown%20external%20account.")
        # Another provider does not own the subject.
        self.assertEqual(self.callback("/auth_cb/Other?code=sub-carol"),
                         "/?login_error=16397&error_msg=Unknown%20external%20account.")
        self.assertEqual(self.callback("/auth_cb?code=sub-carol"),
                         "/?login_error=16397&error_msg=Unknown%20external%20account.")

    def test_unreachable_central_server(self):
        self.assertEqual(self.callback("/auth_cb/OpenIdProvider?code=sub-carol",
                                       base="http://127.0.0.1:%d" % self.lonely_port),
                         "/?login_error=515&error_msg=External%20authentication%20failed.")
        self.assertIn("External authentication callback failed:", self.lonely.text())

    def test_pre_login_information(self):
        reply = soap(requests, self.url, "<web_getPreLoginInfo/>")
        self.assertIsNone(reply.fault_code(), reply.text)
        answer = reply.first()
        self.assertEqual(answer.tag, SERVICE + "web_getPreLoginInfoResponse", reply.text)
        self.assertIsNone(answer.find(SERVICE + "preferExternalAuth"), reply.text)
        self.assertEqual(answer.findtext(SERVICE + "centralServer"), "127.0.0.1")
        self.assertEqual(answer.findtext(SERVICE + "centralServerFixed"), "0")
        self.assertEqual(answer.findtext(SERVICE + "loginFootnote"), "Ask the help desk.")
        self.assertEqual(answer.findtext(SERVICE + "ssoEnabled"), "0")
        self.assertRegex(answer.findtext(SERVICE + "version"), r"^\d+\.\d+")
        options = answer.find(SERVICE + "signInOptions")
        self.assertIsNotNone(options.find(SERVICE + "form"), reply.text)  # the only option

    def test_pre_login_information_without_the_central_server(self):
        reply = soap(requests, "http://127.0.0.1:%d/Soap" % self.lonely_port,
                     "<web_getPreLoginInfo/>")
        self.assertEqual(reply.status, 200)
        self.assertIsNone(reply.fault_code(), reply.text)
        answer = reply.first()
        self.assertEqual(answer.tag, SERVICE + "web_getPreLoginInfo", reply.text)
        self.assertIsNotNone(answer.find(SERVICE + "signInOptions/" + SERVICE + "form"))
        self.assertEqual(answer.findtext(SERVICE + "ssoEnabled"), "1")
        self.assertIn("Failed to fetch pre-login info from", self.lonely.text())


def main():
    global ARGS
    ARGS, argv = e2e.program_arguments()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
