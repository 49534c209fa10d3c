"""A real nginx on 127.0.0.1 for the tests that fetch a patch: started from a configuration in a scratch
directory (no system configuration, log or pid file is touched), over HTTP or HTTPS with a CA and a server
certificate made here with openssl; and a proxy in front of it that cuts, stalls or rewrites a connection
after a given number of body bytes, the faults a real network and a real server give."""

import os
import shutil
import socket
import subprocess
import threading
import time

NGINX = "/usr/sbin/nginx"
OPENSSL = "/usr/bin/openssl"
START_DEADLINE = 10  # seconds; only catches a server that never comes up

# What each request looks like in the access log: the test asks how the client resumed.
LOG_FORMAT = "$request_uri\\t$status\\t$http_range\\t$http_if_range\\t$body_bytes_sent"


def make_ca(directory, name="Test CA"):
    """A self-signed CA: (certificate path, key path)."""
    os.makedirs(directory, exist_ok=True)
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                   check=True, capture_output=True)
    return cert, key


def make_server_cert(directory, ca):
    """A certificate for 127.0.0.1 and localhost signed by ca: (certificate path, key path)."""
    ca_cert, ca_key = ca
    cert, key, csr = (os.path.join(directory, n) for n in ("server.pem", "server.key", "server.csr"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    subprocess.run([OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    subprocess.run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline=START_DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class NginxServer:
    """nginx serving directory www under root, on 127.0.0.1:port. Locations besides the files:
    /slow/NAME (the file at 256 KiB/s), /noranges/NAME (no byte ranges served), /error500 and
    /away/NAME (a redirect to another host: http://localhost:PORT/NAME). tls: the server certificate
    (certificate path, key path) for HTTPS."""

    def __init__(self, root, tls=None, rate="256k"):
        self.root = root
        self.www = os.path.join(root, "www")
        self.tls = tls
        self.rate = rate
        self.port = None
        self.process = None
        os.makedirs(self.www, exist_ok=True)
        os.makedirs(os.path.join(root, "temp"), exist_ok=True)

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def url(self, path):
        return "%s://127.0.0.1:%d/%s" % (self.scheme, self.port, path.lstrip("/"))

    def put(self, name, data, mtime=None):
        """Writes www/name (through a rename, as a producer replaces a file); mtime sets its time."""
        path = os.path.join(self.www, name)
        with open(path + ".new", "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path + ".new", (mtime, mtime))
        os.replace(path + ".new", path)
        return path

    def _config(self):
        temp = os.path.join(self.root, "temp")
        listen = "listen 127.0.0.1:%d%s;" % (self.port, " ssl" if self.tls else "")
        ssl = ""
        if self.tls:
            ssl = "ssl_certificate %s;\n    ssl_certificate_key %s;" % self.tls
        return f"""
user root root;
daemon off;
worker_processes 1;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  log_format probe escape=none '{LOG_FORMAT}';
  access_log {self.root}/access.log probe;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    {listen}
    {ssl}
    root {self.www};
    location /slow/ {{ alias {self.www}/; limit_rate {self.rate}; }}
    location /noranges/ {{ alias {self.www}/; max_ranges 0; }}
    location = /error500 {{ return 500; }}
    location /away/ {{ rewrite ^/away/(.*)$ http://localhost:{self.port}/$1 redirect; }}
  }}
}}
"""

    def start(self):
        for _ in range(5):  # another program may take the free port first
            self.port = free_port()
            conf = os.path.join(self.root, "nginx.conf")
            with open(conf, "w") as f:
                f.write(self._config())
            self.process = subprocess.Popen([NGINX, "-p", self.root, "-c", conf, "-e", self.root + "/error.log"],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if wait_for_port(self.port) and self.process.poll() is None:
                return self
            self.stop()
        raise RuntimeError("nginx did not start: " + self.error_log())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def error_log(self):
        try:
            with open(os.path.join(self.root, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def requests(self):
        """The requests served so far: dicts of path, status, range, if_range, sent (body bytes)."""
        try:
            with open(os.path.join(self.root, "access.log")) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            path, status, byte_range, if_range, sent = line.split("\t")
            out.append({"path": path, "status": int(status), "range": "" if byte_range == "-" else byte_range,
                        "if_range": "" if if_range == "-" else if_range, "sent": int(sent)})
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def read_head(sock):
    """Bytes from sock up to the end of an HTTP head: (head, what came after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data, b""
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def without_fields(head, names):
    lines = head.split(b"\r\n")
    keep = [line for line in lines if line.split(b":", 1)[0].strip().lower() not in names]
    return b"\r\n".join(keep)


class FaultProxy:
    """A proxy on 127.0.0.1 in front of upstream_port. Each connection takes the next entry of plan
    (then they pass through): a dict with
      "after": N   body bytes passed before the fault,
      "fault":     "cut" (the connection closes) or "stall" (nothing more is sent, the connection stays),
      "before_fault": a function called just before the fault (a file replaced on the server),
      "strip_if_range": True  the request's If-Range is dropped (a server that ignores it),
      "strip_validators": True  the response's ETag and Last-Modified are dropped.
    requests lists the request heads seen, in order."""

    def __init__(self, upstream_port, plan=()):
        self.upstream_port = upstream_port
        self.plan = list(plan)
        self.requests = []
        self.stopped = threading.Event()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def _accept(self):
        while not self.stopped.is_set():
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                step = self.plan.pop(0) if self.plan else {}
            threading.Thread(target=self._serve, args=(client, step), daemon=True).start()

    def _serve(self, client, step):
        with client, socket.create_connection(("127.0.0.1", self.upstream_port)) as upstream:
            request, rest = read_head(client)
            if step.get("strip_if_range"):
                request = without_fields(request, {b"if-range"})
            with self.lock:
                self.requests.append(request.decode("latin-1"))
            upstream.sendall(request + rest)
            head, body = read_head(upstream)
            if step.get("strip_validators"):
                head = without_fields(head, {b"etag", b"last-modified"})
            client.sendall(head)
            after = step.get("after")
            sent = 0
            while True:
                if after is not None and sent + len(body) >= after:
                    client.sendall(body[:after - sent])
                    break
                client.sendall(body)
                sent += len(body)
                body = upstream.recv(65536)
                if not body:
                    return
            if step.get("before_fault"):
                step["before_fault"]()
            if step.get("fault") == "stall":
                self.stopped.wait()
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stopped.set()
        self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def nginx_available():
    return shutil.which(NGINX) is not None or os.path.exists(NGINX)
