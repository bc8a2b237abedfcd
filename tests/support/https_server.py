#!/usr/bin/python3
"""A local HTTPS server for the update check's tests.

https_server.py FOLDER makes a test certificate authority and a server
certificate for 127.0.0.1 in FOLDER/tls (ca.pem is the authority to trust),
serves the files of FOLDER/www on a free port of 127.0.0.1, and writes that
port to FOLDER/port once it listens. Every request's path is appended to
FOLDER/requests.log. Two kinds of path answer with a redirect instead of a
file: /to-http/REST to http://127.0.0.1:PORT/REST and /to-https/REST to
https://127.0.0.1:PORT/REST. /long/N answers with N bytes made on the fly,
without a Content-Length (the end of the body is the end of the
connection), so that N may be far more than any disk or memory holds; a
client that hangs up early simply ends it.
"""

import http.server
import os
import ssl
import subprocess
import sys


def make_certificates(tls):
    os.makedirs(tls, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", f"{tls}/ca.key", "-out", f"{tls}/ca.pem", "-days", "2",
            "-subj", "/CN=Quaverly test authority")
    openssl("req", *ec, "-keyout", f"{tls}/server.key", "-out", f"{tls}/server.csr", "-subj", "/CN=127.0.0.1")
    with open(f"{tls}/server.ext", "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", f"{tls}/server.csr", "-CA", f"{tls}/ca.pem", "-CAkey", f"{tls}/ca.key",
            "-CAcreateserial", "-out", f"{tls}/server.pem", "-days", "2", "-extfile", f"{tls}/server.ext")


def main():
    folder = sys.argv[1]
    tls = os.path.join(folder, "tls")
    www = os.path.join(folder, "www")
    os.makedirs(www, exist_ok=True)
    make_certificates(tls)
    log = open(os.path.join(folder, "requests.log"), "a", buffering=1)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=www, **kwargs)

        def do_GET(self):
            log.write(self.path + "\n")
            for prefix, scheme in (("/to-http/", "http"), ("/to-https/", "https")):
                if self.path.startswith(prefix):
                    self.send_response(302)
                    self.send_header("Location", f"{scheme}://127.0.0.1:{port}/{self.path[len(prefix):]}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            if self.path.startswith("/long/"):
                self.send_long(int(self.path[len("/long/"):]))
                return
            super().do_GET()

        def send_long(self, size):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            piece = b"x" * 65536
            try:
                while size > 0:
                    self.wfile.write(piece[:size])
                    size -= len(piece)
            except OSError:
                pass
            self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{tls}/server.pem", f"{tls}/server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    with open(os.path.join(folder, "port.tmp"), "w") as out:
        out.write(str(port))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
