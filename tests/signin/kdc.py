"""A throw-away MIT Kerberos realm for tests: its own krb5.conf, KDC database and keytabs in
a temporary folder, the KDC (krb5kdc) in the foreground on a free loopback port. Nothing
outside the folder is touched; programs see the realm through the environment it returns."""

import os
import shutil
import socket
import subprocess
import time

REALM = "QFTEST.LOCAL"


def _free_port():
    # The KDC serves one port on both UDP and TCP: find one free for both.
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port for the KDC")


def _tool(name):
    for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    found = shutil.which(name)
    if not found:
        raise RuntimeError("%s is not installed (scripts/install-deps installs it)" % name)
    return found


class Realm:
    def __init__(self, folder, host="localhost"):
        self.folder = folder
        self.host = host
        self.port = _free_port()
        os.makedirs(folder, exist_ok=True)
        self.krb5_conf = os.path.join(folder, "krb5.conf")
        self.kdc_conf = os.path.join(folder, "kdc.conf")
        self.rcache = os.path.join(folder, "rcache")
        os.makedirs(self.rcache, exist_ok=True)
        with open(self.krb5_conf, "w") as f:
            f.write("""[libdefaults]
    default_realm = {realm}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    ignore_acceptor_hostname = false
[realms]
    {realm} = {{
        kdc = 127.0.0.1:{port}
        admin_server = 127.0.0.1:{port}
    }}
[domain_realm]
    {host} = {realm}
""".format(realm=REALM, port=self.port, host=host))
        with open(self.kdc_conf, "w") as f:
            f.write("""[kdcdefaults]
    kdc_listen = 127.0.0.1:{port}
    kdc_tcp_listen = 127.0.0.1:{port}
[realms]
    {realm} = {{
        database_name = {folder}/principal
        key_stash_file = {folder}/stash
        acl_file = {folder}/kadm5.acl
        max_life = 1h
        max_renewable_life = 0
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }}
[logging]
    kdc = FILE:{folder}/kdc.log
""".format(realm=REALM, port=self.port, folder=folder))
        with open(os.path.join(folder, "kadm5.acl"), "w") as f:
            f.write("")
        self.env = dict(os.environ)
        self.env.update({
            "KRB5_CONFIG": self.krb5_conf,
            "KRB5_KDC_PROFILE": self.kdc_conf,
            "KRB5RCACHEDIR": self.rcache,
            "KRB5CCNAME": "FILE:" + os.path.join(folder, "ccache-default"),
            "KRB5_TRACE": "/dev/null",
        })
        self._run([_tool("kdb5_util"), "create", "-s", "-r", REALM, "-P", "master-key-pw"])
        with open(os.path.join(folder, "krb5kdc.err"), "wb") as errors:
            self.kdc = subprocess.Popen([_tool("krb5kdc"), "-n", "-r", REALM], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=errors)
        deadline = time.monotonic() + 20
        while True:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.settimeout(1)
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            if self.kdc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the KDC did not start: %s" % self._log())
            time.sleep(0.05)

    def _log(self):
        texts = []
        for name in ("kdc.log", "krb5kdc.err"):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    texts.append(f.read().decode("utf-8", "replace"))
        return "\n".join(texts)

    def _run(self, args, stdin=None, env=None):
        result = subprocess.run(args, env=env or self.env, input=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args), result.stdout.decode()))
        return result.stdout.decode()

    def kadmin(self, query):
        return self._run([_tool("kadmin.local"), "-r", REALM, "-q", query])

    def add_user(self, name, password):
        self.kadmin("addprinc -pw %s %s" % (password, name))

    def add_service(self, principal, keytab):
        self.kadmin("addprinc -randkey %s" % principal)
        self.kadmin("ktadd -k %s %s" % (keytab, principal))

    def kinit(self, name, password, ccache):
        env = dict(self.env)
        env["KRB5CCNAME"] = "FILE:" + ccache
        self._run([_tool("kinit"), name], stdin=(password + "\n").encode(), env=env)
        return env

    def stop(self):
        if self.kdc.poll() is None:
            self.kdc.terminate()
            try:
                self.kdc.wait(10)
            except subprocess.TimeoutExpired:
                self.kdc.kill()
                self.kdc.wait()
