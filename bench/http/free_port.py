#!/usr/bin/python3
"""Prints a TCP port that is free on the loopback address."""
import socket

with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    print(probe.getsockname()[1])
