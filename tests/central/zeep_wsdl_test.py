#!/usr/bin/python3
"""zeep loads the WSDL that qfcentral prints and lists every route-table command.

Usage: zeep_wsdl_test.py <qfcentral> <route_commands.txt>
"""
import os
import subprocess
import sys
import tempfile

import zeep


def main():
    program, routes = sys.argv[1], sys.argv[2]
    wanted = [line.strip() for line in open(routes) if line.strip() and not line.startswith("#")]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "central.wsdl")
        with open(path, "wb") as out:
            subprocess.run([program, "--print-wsdl"], stdout=out, check=True, timeout=60)
        client = zeep.Client(path)
    binding = client.service._binding
    operations = set(binding._operations)
    failures = 0
    missing = [name for name in wanted if name not in operations]
    if missing:
        print("missing operations:", ", ".join(missing))
        failures += 1
    # The typed signatures are usable: a list command takes the list arguments and the session,
    # an add command takes its object structure.
    listing = binding._operations["GetDNSZones"].input.signature()
    for argument in ("filter:", "limit:", "session:", "dnsServerRef:"):
        if argument not in listing:
            print("GetDNSZones lacks", argument, "in", listing)
            failures += 1
    factory = client.type_factory("ns0")
    zone = factory.DNSZone(name="example.com.", dnsServerRef="{#2-#1}")
    if zone.name != "example.com.":
        print("DNSZone type unusable")
        failures += 1
    passed = len(wanted) - len(missing)
    print(f"{passed} passed, {len(missing) + failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
