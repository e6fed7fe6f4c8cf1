#!/usr/bin/env python3
"""Opens N TLS connections to a loopback port, each through its full handshake
and then idle, prints READY opened=N, and holds them until killed or --hold
seconds have passed."""
import argparse
import socket
import ssl
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("port", type=int)
p.add_argument("count", type=int)
p.add_argument("--hold", type=float, default=60)
a = p.parse_args()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
held = []
for _ in range(a.count):
    try:
        held.append(ctx.wrap_socket(socket.create_connection(("127.0.0.1", a.port), timeout=5)))
    except OSError as e:
        print("connect failed after %d: %s" % (len(held), e), file=sys.stderr)
        break
print("READY opened=%d" % len(held), flush=True)
time.sleep(a.hold)
