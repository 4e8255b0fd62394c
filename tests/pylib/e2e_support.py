"""What the end-to-end tests share: free loopback ports, the real programs (qfcentral and
`qfws -f`) started in the foreground with their console collected in a file, the gateway's
preference file, a temporary folder that stops its programs when it is removed, and the SOAP
envelope.

The tests find this module through PYTHONPATH, which their CMake registration sets."""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SERVICE = "{urn:quillfen:central}"
# The administrator's password of the qfcentral that start_central starts.
ADMIN_PASSWORD = "admin-pw"


def program_arguments():
    """The programs under test, from `--gateway` and `--central` on the command line, and the
    arguments left for unittest (the script's name first)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--central", required=True)
    args, rest = parser.parse_known_args()
    return args, [sys.argv[0]] + rest


def free_port():
    """A TCP port that was free on 127.0.0.1 a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ready_text(port):
    """The line qfcentral and qfws log once they listen on port."""
    return "Listening started on port [%d]." % port


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


class Program:
    """A program in the foreground whose console log (standard output and error) is collected
    in a fresh file in data_dir, which is made if missing. The constructor returns once
    ready_log (by default the console log) holds ready_text, and raises RuntimeError with the
    console log when the program ends or 30 s pass first. stop() ends it."""

    def __init__(self, args, ready_text, data_dir, env=None, ready_log=None, preexec_fn=None):
        self.args = args
        os.makedirs(data_dir, exist_ok=True)
        self.log_path = os.path.join(data_dir, "console-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")  # closed by stop()
        self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=env,
                                        preexec_fn=preexec_fn)
        watched = ready_log or self.log_path
        deadline = time.monotonic() + 30
        while ready_text not in _read(watched):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start:\n%s" % (args[0], self.text()))
            time.sleep(0.05)

    def text(self):
        """The console log so far."""
        return _read(self.log_path)

    def mark(self):
        """The log's length now: since(mark) shows only what came after."""
        return len(self.text())

    def since(self, mark):
        return self.text()[mark:]

    def wait_for(self, text, mark=0, timeout=10):
        """True once text is in the log after mark; False after timeout seconds."""
        deadline = time.monotonic() + timeout
        while text not in self.since(mark):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self, sig=signal.SIGTERM):
        """Sends sig, waits up to 20 s for the end, then kills."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def write_preferences(folder, entries):
    """Writes folder/preferences.cfg with one entry a line, in the order of entries."""
    with open(os.path.join(folder, "preferences.cfg"), "w") as f:
        for key, value in entries.items():
            f.write('<%s value="%s" />\n' % (key, value))


def start_central(binary, port, data_dir, *extra, database=None):
    """qfcentral with the demo data, its administrator's password ADMIN_PASSWORD, and its store
    in data_dir/central.sqlite unless database names another; extra arguments follow."""
    database = database or os.path.join(data_dir, "central.sqlite")
    return Program([binary, "-f", "-p", str(port), "-d", data_dir, "-ll4", "--database", database,
                    "--admin-password", ADMIN_PASSWORD] + list(extra),
                   ready_text(port), data_dir)


def start_gateway(binary, port, data_dir, central_port, level=4, env=None, preexec_fn=None,
                  **preferences):
    """`qfws -f -4` on port with log level level, its preferences pointing it at the central
    server on central_port, then the given preferences. preexec_fn runs in the child before
    the program (resource limits, say)."""
    os.makedirs(data_dir, exist_ok=True)
    entries = {"DefaultCentralServer": "127.0.0.1", "CentralServerPort": str(central_port)}
    entries.update({k: str(v) for k, v in preferences.items()})
    write_preferences(data_dir, entries)
    return Program([binary, "-f", "-4", "-p", str(port), "-d", data_dir, "-ll%d" % level],
                   ready_text(port), data_dir, env=env, preexec_fn=preexec_fn)


class Workspace:
    """A temporary folder (name is its path) and what runs in it. close(), or the end of a
    with block, stops what add() was given (anything with a stop()), the last added first,
    then removes the folder."""

    def __init__(self, prefix):
        self._folder = tempfile.TemporaryDirectory(prefix=prefix)
        self.name = self._folder.name
        self._running = []

    def add(self, program):
        self._running.append(program)
        return program

    def close(self):
        while self._running:
            self._running.pop().stop()
        self._folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def envelope(body, prefix="soap"):
    """body inside a SOAP envelope whose namespace prefix is prefix."""
    return ('<?xml version="1.0"?><{p}:Envelope xmlns:{p}="{ns}"><{p}:Body>{b}</{p}:Body>'
            '</{p}:Envelope>').format(p=prefix, ns=ENVELOPE_NS, b=body)
