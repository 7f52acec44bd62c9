"""What the browser tests of the inbox share: the built programs, a sandbox per test, headless
Chromium, small HTTP servers on 127.0.0.1, and bounded waits.

BUILD names the build folder (default: build at the top of the tree); `make test-browser` sets it.
"""

import json
import os
import queue
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import (
    ElementClickInterceptedException,
    NoSuchElementException,
    StaleElementReferenceException,
)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BUILD", ROOT / "build")).resolve()
KESTRO = BUILD / "kestro"
SANDBOX = BUILD / "kestro-sandbox"
NODE_MODULES = BUILD / "node" / "node_modules"
SCREENSHOTS = BUILD / "browser-screenshots"
KEY = "ks_test_browser"


def wait_for(condition, timeout=5.0, what="the condition"):
    """Polls condition until it returns something truthy, which it returns; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except (StaleElementReferenceException, NoSuchElementException, ElementClickInterceptedException):
            # The page is redrawing, or a passing notice covers what the condition clicks.
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


class Sandbox:
    """kestro-sandbox on a free port of 127.0.0.1, stopped by stop()."""

    def __init__(self, *args):
        self._errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [str(SANDBOX), "--port", "0", *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self._errors,
        )
        self.lines = []
        # Lines come through a thread: select() on a buffered pipe misses lines already buffered.
        self._lines = queue.Queue()
        self._pumping = threading.Thread(target=self._pump, daemon=True)
        self._pumping.start()
        self.url = self._read_line_until(lambda line: line.startswith("http://"))
        inbox = self._read_line_until(lambda line: line.startswith("Inbox: "))
        self.inbox = inbox[len("Inbox: "):]

    def _pump(self):
        for line in self.process.stdout:
            self._lines.put(line.decode().rstrip("\n"))
        self._lines.put(None)

    def _read_line_until(self, wanted, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                self.stop()
                raise AssertionError(f"kestro-sandbox printed {self.lines!r} and not the expected line")
            if line is None:
                self.stop()
                self._errors.seek(0)
                raise AssertionError(f"kestro-sandbox ended: {self._errors.read().decode()}")
            self.lines.append(line)
            if wanted(line):
                return line

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._pumping.join(timeout=10)
        self.process.stdout.close()
        self._errors.close()

    def request(self, method, path, body=None, headers=None):
        """One request without an Origin, as kestro or a test script sends it: (status, JSON or None)."""
        data = None if body is None else json.dumps(body).encode()
        all_headers = {"Content-Type": "application/json"} if data is not None else {}
        all_headers.update(headers or {})
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=all_headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                status, text = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read()
        try:
            return status, json.loads(text) if text else None
        except ValueError:
            return status, None

    def api(self, method, path, body=None):
        status, answer = self.request(method, path, body, {"Authorization": "Bearer " + KEY})
        if status // 100 != 2:
            raise AssertionError(f"{method} {path}: status {status}: {answer}")
        return answer

    def control(self, method, path, body=None):
        status, answer = self.request(method, "/_sandbox" + path, body)
        if status // 100 != 2:
            raise AssertionError(f"{method} /_sandbox{path}: status {status}: {answer}")
        return answer

    def changes(self):
        return self.control("GET", "/state")["changes"]

    def event_types(self, email_id):
        return [e["type"] for e in self.control("GET", f"/emails/{email_id}/events")["data"]]


class Kestro:
    """Runs the built kestro against a sandbox, in a home of its own."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.home = tempfile.TemporaryDirectory(prefix="kestro-browser-")
        home = self.home.name
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "APPDATA": home,
            "XDG_CONFIG_HOME": home,
            "CI": "true",
            "NO_UPDATE_CHECK": "1",
        }

    def run(self, *args):
        argv = [str(KESTRO), "--base-url", self.sandbox.url, "--api-key", KEY, "--json", *args]
        done = subprocess.run(argv, env=self.env, capture_output=True, timeout=30, text=True)
        if done.returncode != 0:
            raise AssertionError(f"kestro {' '.join(args)}: status {done.returncode}: {done.stderr}")
        return json.loads(done.stdout) if done.stdout.strip() else None

    def send(self, to, subject, html="<p>Hello</p>", sender="Acme <hello@acme.test>", extra=()):
        answer = self.run(
            "emails", "send", "--from", sender, "--to", to, "--subject", subject, "--html", html, *extra
        )
        return answer["id"]

    def close(self):
        self.home.cleanup()


class Server:
    """An HTTP server on 127.0.0.1 that records every connection and request; answer(request)
    gives (status, headers, body) for each request."""

    def __init__(self, answer=None):
        self.connections = 0
        self.requests = []
        self._lock = threading.Lock()
        owner = self
        answer = answer or (lambda request: (200, {"Content-Type": "text/plain"}, b"ok"))

        class Handler(BaseHTTPRequestHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = {
                    "method": self.command,
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": self.rfile.read(length).decode("utf-8", "replace"),
                }
                with owner._lock:
                    owner.requests.append(request)
                status, headers, body = answer(request)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_HEAD = _serve

            def log_message(self, *args):
                pass

        class Counting(ThreadingHTTPServer):
            daemon_threads = True

            def process_request(self, request, client_address):
                with owner._lock:
                    owner.connections += 1
                super().process_request(request, client_address)

        self.httpd = Counting(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self.thread.start()

    def seen(self):
        with self._lock:
            return self.connections, list(self.requests)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def verify_webhook(secret, request):
    """The verdict of the npm package standardwebhooks on one delivery: "ok" or its refusal."""
    script = ROOT / "tests" / "e2e" / "verify_webhook.js"
    payload = json.dumps({"secret": secret, "headers": request["headers"], "body": request["body"]})
    done = subprocess.run(
        ["node", str(script)],
        input=payload,
        capture_output=True,
        text=True,
        timeout=30,
        env={**os.environ, "NODE_PATH": str(NODE_MODULES)},
    )
    if done.returncode != 0:
        raise AssertionError(f"node: {done.stderr}")
    return done.stdout.strip()


def new_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's own sandbox refuses to run as root
    options.add_argument("--window-size=1280,800")
    options.add_argument("--disable-gpu")
    # Nothing of the browser's own talks to the network, so a test's listening socket sees only the page.
    options.add_argument("--no-first-run")
    options.add_argument("--disable-background-networking")
    options.add_argument("--disable-component-update")
    options.add_argument("--disable-features=OptimizationHints,MediaRouter,Translate")
    options.set_capability("unhandledPromptBehavior", "ignore")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def sel(name, extra=""):
    """The CSS selector of a test hook: sel("email-row", '[data-id="e1"]')."""
    return f'[data-testid="{name}"]{extra}'


def row_sel(email_id):
    return sel("email-row", f'[data-id="{email_id}"]')


def testid(name, extra=""):
    return (By.CSS_SELECTOR, sel(name, extra))


class InboxTest(unittest.TestCase):
    """One browser for the class; a sandbox and a kestro home for each test."""

    driver = None

    @classmethod
    def setUpClass(cls):
        for path in (KESTRO, SANDBOX):
            if not path.exists():
                raise AssertionError(f"{path} is not built: make test-browser builds it")
        cls.driver = new_browser()

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.quit()

    def setUp(self):
        self.sandbox = Sandbox("--api-key", KEY)
        self.addCleanup(self.sandbox.stop)
        self.kestro = Kestro(self.sandbox)
        self.addCleanup(self.kestro.close)
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        self.driver.set_window_size(1280, 800)

    def server(self, answer=None):
        server = Server(answer)
        self.addCleanup(server.stop)
        return server

    # The page.

    def open_inbox(self):
        self.driver.get(self.sandbox.inbox)
        self.wait_rendered()

    def wait_rendered(self):
        wait_for(
            lambda: self.driver.execute_script(
                "return performance.getEntriesByName('inbox-list-rendered').length > 0"
            ),
            what="the list's first render (performance mark inbox-list-rendered)",
        )

    # The page redraws live (each change of the store, each second of sandbox time that brings an
    # event): an element of the list, the open e-mail's parts or the webhooks tab found before a
    # wait may be gone after it. Such elements are read with text() and row_ids() and clicked with
    # click(), each of which finds and acts at one moment; find() and wait_find() hand out elements
    # to keep only for the page's fixed ones (index.html: the tabs, the filter, the open e-mail's
    # article and frame, the dialog's buttons).

    def find(self, name, extra="", within=None):
        return (within or self.driver).find_element(*testid(name, extra))

    def find_all(self, name, extra="", within=None):
        return (within or self.driver).find_elements(*testid(name, extra))

    def wait_find(self, name, extra="", within=None, timeout=5.0):
        def found():
            elements = self.find_all(name, extra, within)
            return elements[0] if elements and elements[0].is_displayed() else None

        return wait_for(found, timeout, f'a visible [data-testid="{name}"]{extra}')

    def row(self, email_id, timeout=5.0):
        """Waits for the e-mail's row; its selector."""
        row = row_sel(email_id)
        wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, row), timeout, f"the row {row}")
        return row

    def click(self, selector, timeout=5.0):
        """Clicks the first element the selector finds, found at the moment of the click: a redraw
        between finding it and clicking it makes it stale, and the click is tried again."""
        wait_for(lambda: self.driver.find_element(By.CSS_SELECTOR, selector).click() or True, timeout,
                 f"a click on {selector}")

    def text(self, selector):
        """The shown text of the first element the selector finds, read at one moment (None if none):
        the page redraws live, so an element found earlier may be gone."""
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector
        )

    def row_ids(self, extra=""):
        """The ids of the rows shown, in order, read at one moment."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])]"
            "  .filter((row) => row.getClientRects().length).map((row) => row.dataset.id);",
            f'[data-testid="email-row"]{extra}',
        )

    def open_message(self, email_id, timeout=5.0):
        self.click(self.row(email_id, timeout), timeout)
        message = self.wait_find("message", timeout=timeout)
        wait_for(lambda: email_id in self.find("stored-json", within=message).text, timeout, "the e-mail's JSON")
        return message

    def blur(self):
        """Leaves every field, so that keys go to the page itself."""
        self.driver.execute_script("document.activeElement && document.activeElement.blur()")

    def mark(self):
        """Marks the loaded document: a reload or a navigation loses the mark."""
        self.driver.execute_script("window.__kestroTestMark = 1")

    def assert_same_document(self):
        mark = self.driver.execute_script("return window.__kestroTestMark")
        self.assertEqual(mark, 1, "the page was reloaded")

    def screenshot(self, name):
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        self.driver.save_screenshot(str(SCREENSHOTS / f"{name}.png"))

    def viewport(self, width, height, dark=False):
        self.driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
        )
        scheme = "dark" if dark else "light"
        self.driver.execute_cdp_cmd(
            "Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]}
        )
