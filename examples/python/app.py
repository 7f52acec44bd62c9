"""A small application that mails through the platform: a sign-up gets a welcome e-mail with a
one-time sign-in link and a follow-up a day later; an address that bounces is recorded from the
platform's signed webhooks and not mailed again. Standard library only."""

import base64
import hashlib
import hmac
import http.server
import json
import secrets
import threading
import time
import urllib.error
import urllib.request
import uuid

FROM = "Example App <hello@app.example.com>"
ATTEMPTS = 3
# A delivery whose timestamp is further than this from our clock may be a replay.
TOLERANCE_SECONDS = 5 * 60


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status  # None when no answer came


class BadSignature(Exception):
    pass


def verify_webhook(secret, headers, body):
    """The event of a delivery signed as Standard Webhooks signs it: HMAC-SHA256, keyed with the
    base64 part of the whsec_ secret, of "id.timestamp.body", in base64 after "v1,"."""
    try:
        msg_id, timestamp = headers["webhook-id"], int(headers["webhook-timestamp"])
        signatures = headers["webhook-signature"].split()
    except (KeyError, AttributeError, ValueError) as error:
        raise BadSignature("missing or malformed signature headers") from error
    if abs(time.time() - timestamp) > TOLERANCE_SECONDS:
        raise BadSignature("timestamp too far from now")
    key = base64.b64decode(secret.removeprefix("whsec_"))
    signed = f"{msg_id}.{timestamp}.".encode() + body
    expected = base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()
    # The header may hold several signatures, one per secret while a secret is being rotated.
    if not any(s.startswith("v1,") and hmac.compare_digest(s[3:], expected) for s in signatures):
        raise BadSignature("no signature matches")
    return json.loads(body)


class App:
    def __init__(self, api_url, api_key, site_url="https://app.example.com", retry_delay=0.1):
        self.api_url, self.api_key, self.site_url = api_url, api_key, site_url
        self.retry_delay = retry_delay
        self.tokens = {}  # sign-in token -> address
        self.bounces = {}  # address -> the bounce's message
        self.webhook_secret = None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.webhook_url = f"http://127.0.0.1:{self.server.server_port}/webhooks"

    def listen(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def register_webhook(self):
        webhook = self.api("POST", "/webhooks", {"endpoint": self.webhook_url, "events": ["email.bounced"]})
        self.webhook_secret = webhook["signing_secret"]

    def sign_up(self, address):
        if address in self.bounces:
            raise ValueError(f"{address} bounced before")
        token = secrets.token_hex(16)
        self.tokens[token] = address
        link = f"{self.site_url}/sign-in?token={token}"
        welcome = self.send({
            "from": FROM,
            "to": [address],
            "subject": "Welcome to Example App",
            "html": f'<p>Welcome! <a href="{link}">Sign in</a> to get started.</p>',
            "text": f"Welcome! Sign in to get started: {link}",
        })
        follow_up = self.send({
            "from": FROM,
            "to": [address],
            "subject": "How is it going?",
            "text": "A day in: reply to this e-mail if anything is unclear.",
            "scheduledAt": "in 1 day",
        })
        return welcome["id"], follow_up["id"]

    def sign_in(self, token):
        """The address a sign-in link was sent to; a link works once."""
        return self.tokens.pop(token, None)

    def send(self, email):
        """One e-mail, tried again after a failure the platform may recover from; the idempotency
        key makes sure that a retry of a send that did get through sends nothing twice."""
        key = str(uuid.uuid4())
        for attempt in range(1, ATTEMPTS + 1):
            try:
                return self.api("POST", "/emails", email, {"Idempotency-Key": key})
            except ApiError as error:
                transient = error.status is None or error.status == 429 or error.status >= 500
                if not transient or attempt == ATTEMPTS:
                    raise
                time.sleep(self.retry_delay * attempt)

    def api(self, method, path, body=None, headers=None):
        request = urllib.request.Request(
            self.api_url + path,
            method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": f"Bearer {self.api_key}", "Content-Type": "application/json",
                     **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                text = response.read()
        except urllib.error.HTTPError as error:
            raise ApiError(error.code, f"{method} {path}: HTTP {error.code} {error.read()!r}") from None
        except urllib.error.URLError as error:
            raise ApiError(None, f"{method} {path}: {error.reason}") from None
        return json.loads(text) if text else None

    def _receive(self, headers, body):
        if self.webhook_secret is None:
            raise BadSignature("no webhook registered")
        event = verify_webhook(self.webhook_secret, headers, body)
        if event["type"] == "email.bounced":
            for address in event["data"]["to"]:
                self.bounces[address] = event["data"]["bounce"]["message"]

    def _handler(self):
        app = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    app._receive({k.lower(): v for k, v in self.headers.items()}, body)
                    self.send_response(204)
                except BadSignature:
                    self.send_response(400)
                self.end_headers()

            def log_message(self, *args):
                pass

        return Handler
