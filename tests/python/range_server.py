"""A small HTTP server with Range requests, on 127.0.0.1, for archives served as a web server or an object
store serves them: it counts the requests and the bytes it sends, and can be told to break.

    with RangeServer(folder) as server:
        url = server.url("data.zip")
        ...
        server.requests, server.sent

Breaking it: `cut_after` (the GETs after that many send half their body and drop the connection),
`short_at` (the files look cut at that offset while HEAD still gives their whole size), `fail_status`
(every request answered with that status)."""
import http.server
import os
import re
import threading

_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class RangeServer:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.log = []        # (method, name, first, last)
        self.sent = 0        # body bytes sent
        self.cut_after = None
        self.short_at = None
        self.fail_status = None
        self.gets = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # connections kept open, as clients expect

            def log_message(self, *args):
                pass

            def _file(self):
                name = self.path.lstrip("/").split("?")[0]
                path = os.path.join(server.folder, name)
                if "/" in name or not os.path.isfile(path):
                    self.send_error(404)
                    return None, None, 0
                return name, path, os.path.getsize(path)

            def _refuse(self):
                if server.fail_status is None:
                    return False
                self.send_response(server.fail_status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return True

            def do_HEAD(self):
                with server.lock:
                    server.log.append(("HEAD", self.path, None, None))
                if self._refuse():
                    return
                name, path, size = self._file()
                if name is None:
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()

            def do_GET(self):
                if self._refuse():
                    return
                name, path, size = self._file()
                if name is None:
                    return
                have = size if server.short_at is None else min(size, server.short_at)
                first, last = 0, size - 1
                match = _RANGE.match(self.headers.get("Range", ""))
                if match:
                    first = int(match.group(1))
                    last = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
                last = min(last, have - 1)
                with server.lock:
                    server.gets += 1
                    cut = server.cut_after is not None and server.gets > server.cut_after
                    server.log.append(("GET", self.path, first, last))
                if first > last:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(path, "rb") as f:
                    f.seek(first)
                    body = f.read(last - first + 1)
                self.send_response(206 if match else 200)
                if match:
                    self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()
                if cut:
                    body = body[:len(body) // 2]
                    self.close_connection = True
                self.wfile.write(body)
                with server.lock:
                    server.sent += len(body)
                if cut:
                    self.wfile.flush()
                    self.connection.shutdown(2)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, name):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{name}"

    @property
    def requests(self):
        with self.lock:
            return len(self.log)

    def reset(self):
        with self.lock:
            self.log.clear()
            self.sent = 0
            self.gets = 0
