#!/usr/bin/python3
"""A real SMTP server for the notice tests (aiosmtpd): STARTTLS required on
the certificate and key given, AUTH required with USER and PASSWORD, and
every message written to DIR as one JSON file (envelope and content). With
CERT "-" it is a relay without STARTTLS that offers AUTH in clear text; any
AUTH it is sent leaves DIR/.auth behind.

usage: notify_smtp.py PORT CERT KEY USER PASSWORD DIR
"""
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, cert, key, user, password, out = sys.argv[1:7]
lock = threading.Lock()
count = 0


class Handler:
    async def handle_DATA(self, server, session, envelope):
        global count
        with lock:
            count += 1
            record = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                      "tls": session.ssl is not None,
                      "content": envelope.content.decode("utf-8")}
            tmp = os.path.join(out, ".tmp")
            with open(tmp, "w") as f:
                json.dump(record, f)
            os.rename(tmp, os.path.join(out, "%03d.json" % count))
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    open(os.path.join(out, ".auth"), "a").close()
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password == password.encode())
    return AuthResult(success=ok)


if cert == "-":
    tls = {"auth_require_tls": False}
else:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    tls = {"tls_context": context, "require_starttls": True, "auth_require_tls": True}
controller = Controller(Handler(), hostname="127.0.0.1", port=int(port),
                        authenticator=authenticate, auth_required=True, **tls)
controller.start()
open(os.path.join(out, ".ready"), "w").close()
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
