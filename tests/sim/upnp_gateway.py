#!/usr/bin/env python3
"""A fake UPnP internet gateway on loopback, for tests.

Serves a root description and the SOAP actions of WANIPConnection:1 that port-mapping
clients use (GetExternalIPAddress, GetStatusInfo, AddPortMapping, GetGenericPortMappingEntry,
GetSpecificPortMappingEntry, DeletePortMapping), keeping its mappings in memory.

Prints its root-description URL as its first line, then serves until killed.

Faults, by flags:
  --external-ip ADDR        the address GetExternalIPAddress reports (0.0.0.0, a private one)
  --conflict PROTO:PORT     a mapping of that port held by another host (repeatable)
  --error ACTION            answer that action with UPnP error 501 ("all": every action)
  --silent ACTION           accept that action and never answer ("all": every action)

Test control (plain GET, answers JSON):
  /control/mappings                     the current mappings
  /control/drop?protocol=UDP&port=N     forget one mapping (a lost redirect)
  /control/external_ip?value=ADDR       change the reported external address
  /control/faults?error=A,B&silent=C     replace the --error and --silent sets (empty: none)
"""

import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
OTHER_HOST = "192.168.1.77"
MAX_BODY = 64 * 1024

ROOT_DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test gateway</friendlyName>
<manufacturer>Vorn Test Gateway</manufacturer>
<modelName>upnp_gateway.py</modelName>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
</device>
</root>
"""

ERROR_TEXT = {
    401: "Invalid Action",
    402: "Invalid Args",
    501: "Action Failed",
    713: "SpecifiedArrayIndexInvalid",
    714: "NoSuchEntryInArray",
    718: "ConflictInMappingEntry",
}


class Gateway:
    def __init__(self, external_ip, conflicts, errors, silent):
        self.lock = threading.Lock()
        self.external_ip = external_ip
        self.errors = set(errors)
        self.silent = set(silent)
        # (protocol, external port) -> mapping; insertion order is the listing order
        self.mappings = {}
        for protocol, port in conflicts:
            self.mappings[(protocol, port)] = {
                "protocol": protocol, "external_port": port, "client": OTHER_HOST,
                "internal_port": port, "description": "someone else", "enabled": "1", "lease": "0"}

    def listing(self):
        with self.lock:
            return list(self.mappings.values())


class UpnpError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def make_handler(gateway):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, content_type="text/xml; charset=\"utf-8\""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def hold(self):
            # Silence: keep the connection open and say nothing.
            time.sleep(60)
            self.close_connection = True

        def do_GET(self):
            url = urlparse(self.path)
            query = {k: v[0] for k, v in parse_qs(url.query).items()}
            if url.path == "/rootDesc.xml":
                if "rootDesc" in gateway.silent:
                    return self.hold()
                return self.send(200, ROOT_DESCRIPTION)
            if url.path == "/control/mappings":
                return self.send(200, json.dumps(gateway.listing()), "application/json")
            if url.path == "/control/drop":
                key = (query.get("protocol", ""), int(query.get("port", "0")))
                with gateway.lock:
                    dropped = gateway.mappings.pop(key, None) is not None
                return self.send(200, json.dumps({"dropped": dropped}), "application/json")
            if url.path == "/control/external_ip":
                with gateway.lock:
                    gateway.external_ip = query.get("value", "")
                return self.send(200, json.dumps({"external_ip": gateway.external_ip}), "application/json")
            if url.path == "/control/faults":
                with gateway.lock:
                    gateway.errors = {a for a in query.get("error", "").split(",") if a}
                    gateway.silent = {a for a in query.get("silent", "").split(",") if a}
                    faults = {"error": sorted(gateway.errors), "silent": sorted(gateway.silent)}
                return self.send(200, json.dumps(faults), "application/json")
            self.send(404, "not found", "text/plain")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                return self.send(413, "too large", "text/plain")
            body = self.rfile.read(length).decode("utf-8", "replace")
            soap_action = (self.headers.get("SOAPAction") or "").strip('"')
            action = soap_action.rsplit("#", 1)[-1]
            if self.path != "/ctl/IPConn":
                return self.send(404, "not found", "text/plain")
            if action in gateway.silent or "all" in gateway.silent:
                return self.hold()
            args = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
            try:
                if action in gateway.errors or "all" in gateway.errors:
                    raise UpnpError(501)
                result = self.call(action, args)
            except UpnpError as e:
                return self.send(500, fault(e.code))
            except (KeyError, ValueError):
                return self.send(500, fault(402))
            out = "".join(f"<{k}>{v}</{k}>" for k, v in result.items())
            self.send(200, envelope(
                f'<u:{action}Response xmlns:u="{SERVICE}">{out}</u:{action}Response>'))

        def call(self, action, args):
            with gateway.lock:
                if action == "GetExternalIPAddress":
                    return {"NewExternalIPAddress": gateway.external_ip}
                if action == "GetStatusInfo":
                    return {"NewConnectionStatus": "Connected", "NewLastConnectionError": "ERROR_NONE",
                            "NewUptime": "1000"}
                if action == "AddPortMapping":
                    key = (args["NewProtocol"], int(args["NewExternalPort"]))
                    held = gateway.mappings.get(key)
                    if held and held["client"] != args["NewInternalClient"]:
                        raise UpnpError(718)
                    gateway.mappings[key] = {
                        "protocol": key[0], "external_port": key[1], "client": args["NewInternalClient"],
                        "internal_port": int(args["NewInternalPort"]),
                        "description": args.get("NewPortMappingDescription", ""),
                        "enabled": args.get("NewEnabled", "1"), "lease": args.get("NewLeaseDuration", "0")}
                    return {}
                if action == "DeletePortMapping":
                    key = (args["NewProtocol"], int(args["NewExternalPort"]))
                    if gateway.mappings.pop(key, None) is None:
                        raise UpnpError(714)
                    return {}
                if action == "GetSpecificPortMappingEntry":
                    key = (args["NewProtocol"], int(args["NewExternalPort"]))
                    m = gateway.mappings.get(key)
                    if m is None:
                        raise UpnpError(714)
                    return {"NewInternalPort": m["internal_port"], "NewInternalClient": m["client"],
                            "NewEnabled": m["enabled"], "NewPortMappingDescription": m["description"],
                            "NewLeaseDuration": m["lease"]}
                if action == "GetGenericPortMappingEntry":
                    index = int(args["NewPortMappingIndex"])
                    entries = list(gateway.mappings.values())
                    if not 0 <= index < len(entries):
                        raise UpnpError(713)
                    m = entries[index]
                    return {"NewRemoteHost": "", "NewExternalPort": m["external_port"],
                            "NewProtocol": m["protocol"], "NewInternalPort": m["internal_port"],
                            "NewInternalClient": m["client"], "NewEnabled": m["enabled"],
                            "NewPortMappingDescription": m["description"], "NewLeaseDuration": m["lease"]}
            raise UpnpError(401)

    return Handler


def envelope(inner):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f"{inner}</s:Body></s:Envelope>\r\n")


def fault(code):
    return envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
        f"<errorCode>{code}</errorCode><errorDescription>{ERROR_TEXT.get(code, 'Error')}</errorDescription>"
        "</UPnPError></detail></s:Fault>")


def conflict(text):
    protocol, port = text.split(":")
    if protocol not in ("TCP", "UDP"):
        raise argparse.ArgumentTypeError("protocol is TCP or UDP")
    return protocol, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--external-ip", default="1.2.3.4")
    parser.add_argument("--conflict", type=conflict, action="append", default=[])
    parser.add_argument("--error", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    args = parser.parse_args()
    if not args.host.startswith("127."):
        parser.error("loopback only")
    gateway = Gateway(args.external_ip, args.conflict, args.error, args.silent)
    server = ThreadingHTTPServer((args.host, 0), make_handler(gateway))
    server.daemon_threads = True
    print(f"http://{args.host}:{server.server_address[1]}/rootDesc.xml", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
