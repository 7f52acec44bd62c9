"""The sandbox as a test sees it. `kestro-sandbox exec --accounts per-key` gives each API key an
account of its own (its e-mails, webhooks, clock and faults), so every test signs in with a fresh
key and the test modules can run side by side."""

import json
import os
import secrets
import urllib.parse
import urllib.request


class Account:
    def __init__(self):
        self.api_url = os.environ.get("KESTRO_SANDBOX_URL")
        if not self.api_url:
            raise RuntimeError("run the tests with: kestro-sandbox exec --accounts per-key -- python3 run_tests.py")
        self.api_key = f"test-{secrets.token_hex(8)}"

    def call(self, method, path, body=None):
        """The answer's JSON and its change counter; a failing status raises HTTPError."""
        request = urllib.request.Request(
            self.api_url + path,
            method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": f"Bearer {self.api_key}", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            text = response.read()
            return (json.loads(text) if text else None), response.headers["Sandbox-Change"]

    def api(self, method, path, body=None):
        return self.call(method, path, body)[0]

    def change(self):
        """The change counter: read it before acting, then wait for what came after it."""
        return self.call("GET", "/_sandbox/state")[1]

    def wait(self, **query):
        return self.api("GET", "/_sandbox/wait?" + urllib.parse.urlencode(query))

    def advance_clock(self, seconds):
        self.api("POST", "/_sandbox/clock", {"advance_seconds": seconds})

    def add_fault(self, rule):
        self.api("POST", "/_sandbox/faults", [rule])

    def faults(self):
        return self.api("GET", "/_sandbox/faults")["data"]

    def clear_faults(self):
        self.api("DELETE", "/_sandbox/faults")
