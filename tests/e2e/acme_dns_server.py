# A tiny authoritative DNS server for the dns-01 tests: answers TXT queries
# from a file of "NAME VALUE" lines (written by lego's exec provider hook),
# UDP on 127.0.0.1. Usage: acme_dns_server.py PORT RECORDS_FILE
import sys
import time

from dnslib import QTYPE, RR, SOA, TXT
from dnslib.server import BaseResolver, DNSServer


class FileResolver(BaseResolver):
    def __init__(self, path):
        self.path = path

    def resolve(self, request, handler):
        reply = request.reply()
        asked = str(request.q.qname).rstrip(".").lower()
        try:
            lines = open(self.path).read().splitlines()
        except OSError:
            lines = []
        for line in lines:
            parts = line.split()
            if len(parts) == 2 and parts[0].rstrip(".").lower() == asked and request.q.qtype == QTYPE.TXT:
                reply.add_answer(RR(request.q.qname, QTYPE.TXT, rdata=TXT(parts[1]), ttl=1))
        # Authoritative for every name, so a client looking for the zone
        # finds it at once instead of walking up to the root.
        if request.q.qtype == QTYPE.SOA:
            reply.add_answer(RR(request.q.qname, QTYPE.SOA, ttl=1,
                                rdata=SOA("ns.test.", "admin.test.", (1, 60, 60, 60, 60))))
        return reply


server = DNSServer(FileResolver(sys.argv[2]), port=int(sys.argv[1]), address="127.0.0.1")
server.start_thread()
while server.isAlive():
    time.sleep(0.2)
