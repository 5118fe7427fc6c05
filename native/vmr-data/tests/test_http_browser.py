"""A real browser calls the HTTP front: a page from an allowed origin reads
the namespace list with fetch and a token (CORS preflight included); the same
page from an origin that is not allowed is blocked by the browser."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from vmr_test import Service

BIN = os.environ.get("VMR_DATA_BIN", "vmr_data")
NODE_DIR = os.environ.get("VMR_NODE_DIR", "")

PAGE = """<!doctype html><title>probe</title><script>
fetch("http://127.0.0.1:%(port)d/ns", {headers: {"X-Velmora-Token": "%(token)s"}})
  .then(r => r.json().then(body => { window.result = {ok: true, status: r.status, body}; }))
  .catch(e => { window.result = {ok: false, error: String(e)}; });
</script>"""


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The browser driver comes from the pinned lockfile and Chromium from
        # Debian; scripts/setup installs both. A test never installs them
        # itself: `npm ci` empties node_modules while other tests read it.
        driver = os.path.join(NODE_DIR, "node_modules", "playwright-core", "package.json")
        if not os.path.isfile(driver):
            raise AssertionError("the pinned npm packages are not installed (no %s) \u2014 run scripts/setup" % driver)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vmr-http-browser-")
        self.svc = Service(os.path.join(self.dir, "one.duckdb"), "--port", "0",
                           env={**os.environ, "VMR_DATA_THREADS": "2"}, program=BIN).start()
        page = (PAGE % {"port": self.svc.port, "token": self.svc.token}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.web_port = self.web.server_address[1]
        threading.Thread(target=self.web.serve_forever, daemon=True).start()

    def tearDown(self):
        self.web.shutdown()
        self.web.server_close()
        self.svc.stop(kill=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def load(self, url, rules=None):
        args = ["node", os.path.join(NODE_DIR, "http_browser.mjs"), url] + ([rules] if rules else [])
        p = subprocess.run(args, capture_output=True, timeout=120, cwd=NODE_DIR)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return json.loads(p.stdout.decode().strip().splitlines()[-1])

    def test_allowed_origin_reads_and_other_origin_is_blocked(self):
        allowed = self.load(f"http://localhost:{self.web_port}/")
        self.assertEqual(allowed, {"ok": True, "status": 200, "body": {"namespaces": allowed["body"]["namespaces"]}})
        self.assertEqual([n["name"] for n in allowed["body"]["namespaces"]], ["default"])
        # The same page from another origin: the service answers 403 without
        # CORS headers, so the browser refuses the response to the page.
        blocked = self.load(f"http://pages.example.test:{self.web_port}/", "MAP pages.example.test 127.0.0.1")
        self.assertFalse(blocked["ok"])
        self.assertIn("Failed to fetch", blocked["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
