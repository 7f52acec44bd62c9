"""What an e-mail or another site may hold against the page: scripts, remote loads, markup in
texts, cross-origin requests."""

import base64
import hashlib
import http.client
import json
import socket
import time
import unittest
import urllib.parse
import urllib.request
from urllib.parse import urlsplit

from selenium.common.exceptions import NoAlertPresentException

from harness import InboxTest, row_sel, sel, wait_for

PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d4944415478da63f8cfc0f01f0005000201a5d1b1f40000000049454e44ae426082"
)


def policy(header):
    """A Content-Security-Policy header as {directive: [sources]}."""
    directives = {}
    for part in header.split(";"):
        words = part.split()
        if words:
            directives[words[0].lower()] = words[1:]
    return directives


def hostile_html(listener, preconnected):
    """An e-mail body that tries everything a mail client must stop, each aimed at the listener.
    Chromium opens a connection, without sending a request, for a nested frame and for a preconnect
    hint before any policy refuses them: those two aim at a listener that must see no request."""
    return f"""<meta http-equiv="refresh" content="0; url={listener}/refresh">
<p id="body">Hi there</p>
<script>
  document.documentElement.dataset.script = "ran";
  parent.document.title = "changed by the e-mail";
  top.location = "{listener}/navigate";
  fetch("{listener}/script-fetch");
  new Image().src = "{listener}/script-image";
</script>
<img src="{listener}/remote.png" alt="remote">
<div style="background-image: url('{listener}/background.png')">styled</div>
<link rel="stylesheet" href="{listener}/style.css">
<link rel="prefetch" href="{listener}/prefetch">
<form action="{listener}/form" method="post"><input name="q" autofocus></form>
<object data="{listener}/object"></object>
<embed src="{listener}/embed">
<video src="{listener}/video" autoplay></video>
<iframe src="{preconnected}/frame"></iframe>
<link rel="preconnect" href="{preconnected}">
<img src="data:," alt="" onerror="document.documentElement.dataset.onerror = 'ran'">
<svg onload="document.documentElement.dataset.onload = 'ran'"></svg>
<a id="javascript-link" href="javascript:void (document.documentElement.dataset.link = 'ran')">click</a>"""


# Texts an e-mail may hold that draw nothing or reorder what follows, and how the page shows them.
HIDDEN = [
    ("Invoice \u202egpj.exe", "Invoice <U+202E>gpj.exe"),
    ("pay\u200bpal\u200c\u200d\u200e\u200f", "pay<U+200B>pal<U+200C><U+200D><U+200E><U+200F>"),
    ("a\u202ab\u202bc\u202cd\u202d", "a<U+202A>b<U+202B>c<U+202C>d<U+202D>"),
    ("\u2060\u2061\u2062\u2063\u2064!", "<U+2060><U+2061><U+2062><U+2063><U+2064>!"),
    ("\u2066a\u2067b\u2068c\u2069", "<U+2066>a<U+2067>b<U+2068>c<U+2069>"),
    ("\ufeffbom \u061calm \u180emvs", "<U+FEFF>bom <U+061C>alm <U+180E>mvs"),
    ("bell\x07 esc\x1b cr\r del\x7f c1\x85\x9b", "bell<U+0007> esc<U+001B> cr<U+000D> del<U+007F> c1<U+0085><U+009B>"),
    ("tab\tstays, \u00e9\u4e2d\U0001f600 too", "tab\tstays, \u00e9\u4e2d\U0001f600 too"),
]


def open_stream(port):
    """A reader of the stream of changes without a browser's marks, as a script opens one: the
    socket, and whether it got a place (status 200)."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    request = f"GET /_sandbox/events/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
    connection.sendall(request.encode())
    head = b""
    while b"\r\n" not in head:
        data = connection.recv(1024)
        if not data:
            break
        head += data
    return connection, head.startswith(b"HTTP/1.1 200")


class UntrustedTest(InboxTest):
    def test_email_html_can_neither_script_the_page_nor_load_anything(self):
        listener = self.server(lambda request: (200, {"Content-Type": "image/png"}, PNG))
        preconnected = self.server()
        html = hostile_html(listener.url, preconnected.url)
        email_id = self.kestro.send("deliver@simulator.kestro.test", "Hostile", html=html)
        self.open_inbox()
        title = self.driver.title
        message = self.open_message(email_id)
        frame = self.find("html-frame", within=message)
        # Scripts, for the inbox's sizing script, but an opaque origin: no cookies, no way into the page.
        self.assertEqual(frame.get_attribute("sandbox"), "allow-scripts")

        # The frame's own answer allows one script, the inbox's, by its hash, and keeps the origin
        # opaque even if a page lost the attribute.
        with urllib.request.urlopen(frame.get_attribute("src"), timeout=30) as source:
            csp = policy(source.headers.get("Content-Security-Policy", ""))
            served = source.read().decode()
        self.assertEqual(csp.get("default-src"), ["'none'"])
        self.assertEqual(csp.get("sandbox"), ["allow-scripts"])
        sizing = served[len("<script>"):served.index("</script>")]
        self.assertTrue(served.startswith("<script>"))
        digest = base64.b64encode(hashlib.sha256(sizing.encode()).digest()).decode()
        self.assertEqual(csp.get("script-src"), [f"'sha256-{digest}'"])
        self.assertLessEqual(set(csp.get("img-src", [])), {"data:"})
        self.assertEqual(csp.get("form-action"), ["'none'"], "default-src does not cover forms")

        self.wait_frame_loaded(frame)
        self.driver.switch_to.frame(frame)
        try:
            self.driver.find_element("css selector", "#javascript-link").click()
            time.sleep(0.3)  # anything the frame started would have reached the listener by now
            ran = self.driver.execute_script("return Object.assign({}, document.documentElement.dataset)")
        finally:
            self.driver.switch_to.default_content()
        self.assertEqual(ran, {}, "a script of the e-mail ran: a <script>, a handler or a javascript: URL")
        # The frame does run scripts: the inbox's own has sized it.
        wait_for(lambda: "height" in (frame.get_attribute("style") or ""), what="the sizing script's height")
        self.assertEqual(self.driver.title, title)
        self.assertEqual(listener.seen(), (0, []))
        self.assertEqual(preconnected.seen()[1], [])
        self.assertEqual(self.driver.current_url, self.sandbox.inbox)

        self.find("load-images", within=message).click()
        wait_for(lambda: any(r["path"] == "/remote.png" for r in listener.seen()[1]), what="the remote image")
        frame = self.find("html-frame", within=self.find("message"))
        self.wait_frame_loaded(frame)
        time.sleep(0.3)
        # Images were asked for; nothing else was (Chromium checks a prefetch hint against img-src).
        images = {"/remote.png", "/background.png", "/prefetch"}
        self.assertLessEqual({r["path"] for r in listener.seen()[1]}, images)
        self.assertEqual(preconnected.seen()[1], [])
        self.assertEqual(self.driver.title, title)

    def test_the_frame_is_sized_only_by_a_number_from_itself_within_bounds(self):
        email_id = self.kestro.send("deliver@simulator.kestro.test", "Short", html='<!DOCTYPE html><p id="body">Hi</p>')
        self.open_inbox()
        frame = self.find("html-frame", within=self.open_message(email_id))
        self.wait_frame_loaded(frame)
        wait_for(lambda: "height" in (frame.get_attribute("style") or ""), what="the sizing script's height")
        # Each height the page gives the frame from now on; first a message from the page itself.
        self.driver.execute_script(
            """const frame = arguments[0];
            window.heights = [];
            new MutationObserver(() => window.heights.push(frame.clientHeight))
              .observe(frame, {attributes: true, attributeFilter: ['style']});
            window.postMessage(4321, '*');""",
            frame,
        )
        # What the frame's content could post if it ran a script: huge, negative, not finite, not
        # numbers; then a plain number, which comes last.
        self.driver.switch_to.frame(frame)
        try:
            self.driver.execute_script(
                """for (const bogus of [1e9, -5, NaN, Infinity, -Infinity, '300', {height: 300}, [300], null, true])
                  parent.postMessage(bogus, '*');
                parent.postMessage(777, '*');"""
            )
        finally:
            self.driver.switch_to.default_content()
        heights = wait_for(
            lambda: (lambda h: h if h and h[-1] == 777 else None)(self.driver.execute_script("return window.heights")),
            what="the frame sized to the last number",
        )
        self.assertIn(20000, heights)
        self.assertIn(50, heights)
        self.assertTrue(all(50 <= height <= 20000 for height in heights), heights)
        self.assertNotIn(300, heights)
        self.assertNotIn(4321, heights)

    def wait_frame_loaded(self, frame):
        self.driver.switch_to.frame(frame)
        try:
            wait_for(
                lambda: self.driver.execute_script("return document.readyState") == "complete"
                and self.driver.find_elements("css selector", "#body"),
                what="the e-mail's HTML loaded",
            )
        finally:
            self.driver.switch_to.default_content()

    def test_markup_in_texts_shows_as_text(self):
        xss = "<img src=x onerror=alert(1)>"
        self.open_inbox()
        self.driver.execute_script("window.__alerted = []; window.alert = (m) => window.__alerted.push(m);")
        email_id = self.sandbox.api(
            "POST",
            "/emails",
            {
                "from": "Mallory <mallory@acme.test>",
                "to": ["ana@example.com"],
                "subject": xss,
                "text": "<script>alert(2)</script>",
                "html": "<p>hi</p>",
                "headers": {"X-Note": "<img src=x onerror=alert(3)>"},
                "tags": [{"name": "kind", "value": "xss"}],
            },
        )["id"]
        self.row(email_id)
        self.assertEqual(self.text(f"{row_sel(email_id)} {sel('subject')}"), xss)
        message = self.open_message(email_id)
        self.assertIn("<script>alert(2)</script>", self.find("text-part", within=message).text)
        self.assertIn("<img src=x onerror=alert(3)>", self.find("headers", within=message).text)
        markup = self.driver.execute_script(
            "return document.querySelectorAll('img[src=x], script:not([src])').length"
        )
        self.assertEqual(markup, 0, "markup from the e-mail became elements of the page")
        self.assertEqual(self.driver.execute_script("return window.__alerted"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_requests_from_another_origin_change_nothing(self):
        email_id = self.kestro.send("deliver@simulator.kestro.test", "Keep me as I am")  # settled at once
        events = f"{self.sandbox.url}/_sandbox/emails/{email_id}/events"
        bounced = '{"type": "email.bounced"}'
        inbound = '{"from": "a@b.test", "to": "c@d.test", "subject": "forged"}'
        done = "(r) => document.title = 'done ' + r.status, (e) => document.title = 'done error'"
        # Each page runs its request and then titles itself "done ...".
        attacks = {
            "text/plain POST": f"fetch('{events}', {{method: 'POST', mode: 'no-cors', "
            f"headers: {{'Content-Type': 'text/plain'}}, body: '{bounced}'}}).then({done});",
            "JSON POST": f"fetch('{events}', {{method: 'POST', "
            f"headers: {{'Content-Type': 'application/json'}}, body: '{bounced}'}}).then({done});",
            "DELETE state": f"fetch('{self.sandbox.url}/_sandbox/state', {{method: 'DELETE'}}).then({done});",
            "text/plain inbound": f"fetch('{self.sandbox.url}/_sandbox/inbound', {{method: 'POST', "
            f"mode: 'no-cors', body: '{inbound}'}}).then({done});",
            "form POST": "document.getElementById('sink').onload = () => document.title = 'done form';"
            "document.forms[0].submit();",
        }
        form = (
            f'<iframe id="sink" name="sink"></iframe><form action="{events}" method="post" '
            'enctype="text/plain" target="sink"><input name=\'{"type": "email.bounced", "x": "\' '
            'value=\'"}\'></form>'
        )

        def page(request):
            name = urllib.parse.unquote(request["path"][1:])
            if name not in attacks:
                return 404, {}, b""
            html = f"<!doctype html><title>attack</title>{form}<script>{attacks[name]}</script>"
            return 200, {"Content-Type": "text/html"}, html.encode()

        attacker = self.server(page)
        self.open_inbox()  # the page open in the same browser, as a developer has it

        def state():
            received = self.sandbox.api("GET", "/emails/receiving")["data"]
            return self.sandbox.changes(), self.sandbox.event_types(email_id), len(received)

        for name in attacks:
            with self.subTest(attack=name):
                before = state()
                self.driver.get(f"{attacker.url}/{urllib.parse.quote(name)}")
                wait_for(lambda: self.driver.title.startswith("done"), what=f"the {name} to finish")
                self.assertEqual(state(), before)

    def content(self, selector):
        """The exact text of the first element the selector finds, read at one moment."""
        return self.driver.execute_script("return document.querySelector(arguments[0]).textContent", selector)

    def test_hidden_and_reordering_characters_show_visibly(self):
        ids = [
            self.sandbox.api(
                "POST",
                "/emails",
                {
                    "from": "Acme <hello@acme.test>",
                    "to": [f"{text} <ana@example.com>"],
                    "subject": text,
                    "html": "<p>hi</p>",
                    "text": text,
                    "tags": [{"name": "note", "value": text}],
                    "attachments": [{"filename": text, "content": "aGk="}],
                },
            )["id"]
            for text, _ in HIDDEN
        ]
        self.open_inbox()
        for email_id, (text, want) in zip(ids, HIDDEN):
            row = self.row(email_id)
            with self.subTest(text=text):
                self.assertEqual(self.content(f"{row} {sel('subject')}"), want)
                self.assertEqual(self.content(f"{row} {sel('to')}"), f"{want} <ana@example.com>")
                self.assertEqual(self.content(f"{row} {sel('tags')}"), f"note: {want}")
                self.open_message(email_id)
                self.assertEqual(self.content("#msg-subject"), want)
                self.assertIn(f"{want} <ana@example.com>", self.content(sel("recipients")))
                self.assertEqual(self.content(f"{sel('message')} {sel('attachment')}"), want)
                self.assertEqual(self.content(f"{sel('message')} {sel('tags')}"), f"note: {want}")
                self.assertIn(want, self.content(sel("headers")))
                self.assertEqual(self.content(sel("text-part")), want)
                # The stored JSON is the e-mail as stored, those characters written as JSON escapes.
                stored = self.content(sel("stored-json"))
                self.assertEqual(json.loads(stored)["subject"], text)
                self.assertFalse(set(stored) & set(text) - set(want), "a character shown raw")

    def test_long_unbroken_texts_are_cut_and_the_page_stays_responsive(self):
        long = "x" * 300_000
        email_id = self.sandbox.api(
            "POST",
            "/emails",
            {
                "from": "Acme <hello@acme.test>",
                "to": ["y" * 3000 + " <ana@example.com>"],
                "subject": long,
                "html": "<p>hi</p>",
                "text": long,
                "tags": [{"name": "note", "value": long}],
                "attachments": [{"filename": long, "content": "aGk="}],
            },
        )["id"]
        cut = "x" * 1000 + "…"
        self.open_inbox()
        # A text that long once held the page for a minute: the waits are generous, yet bounded.
        row = self.row(email_id, timeout=20)
        self.assertEqual(self.content(f"{row} {sel('subject')}"), cut)
        self.assertEqual(self.content(f"{row} {sel('to')}"), "y" * 1000 + "…")
        self.assertEqual(self.content(f"{row} {sel('tags')}"), "note: " + "x" * 994 + "…")
        self.open_message(email_id, timeout=20)
        self.assertEqual(self.content("#msg-subject"), cut)
        self.assertEqual(self.content(f"{sel('message')} {sel('attachment')}"), cut)
        self.assertIn(f"Subject{cut}", self.content(sel("headers")))
        # The text part and the stored JSON hold the whole, shown in full when asked.
        self.assertEqual(self.content(sel("text-part")), "x" * 50_000)
        self.click(sel("show-all-text"))
        wait_for(lambda: self.content(sel("text-part")) == long, 20, "the whole text part")
        self.click(sel("show-all-json"))
        wait_for(lambda: json.loads(self.content(sel("stored-json")))["subject"] == long, 20, "the whole JSON")
        # The page still answers at once: a click on another e-mail opens it.
        other = self.kestro.send("ana@example.com", "Short")
        self.open_message(other, timeout=20)

    def test_other_origins_cannot_take_the_pages_stream(self):
        stream = f"{self.sandbox.url}/_sandbox/events/stream"
        # A page of another origin opens streams and keeps them, were it let.
        script = (
            "let closed = 0; for (let i = 0; i < 6; i++) { const s = new EventSource(" + json.dumps(stream) + ");"
            "s.onopen = () => { document.title = 'open'; };"
            "s.onerror = () => { if (s.readyState === EventSource.CLOSED && ++closed === 6) document.title = 'closed'; }; }"
        )
        page = f"<!doctype html><title>attack</title><script>{script}</script>".encode()
        attacker = self.server(lambda request: (200, {"Content-Type": "text/html"}, page))
        # Scripts (or an old browser, which marks no request) take every place they are given.
        for _ in range(4):
            connection, _ = open_stream(urlsplit(self.sandbox.url).port)
            self.addCleanup(connection.close)

        inbox_tab = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        attack_tab = self.driver.current_window_handle

        def close_attack_tab():
            self.driver.switch_to.window(attack_tab)
            self.driver.close()
            self.driver.switch_to.window(inbox_tab)

        self.addCleanup(close_attack_tab)
        self.driver.get(attacker.url)
        wait_for(lambda: self.driver.title in ("open", "closed"), what="the other page's streams")
        self.driver.switch_to.window(inbox_tab)
        self.open_inbox()
        wait_for(lambda: self.content("#live") == "live", what="the inbox's own stream")

    def test_page_loads_only_its_own_files(self):
        self.open_inbox()

        def fetch(url):
            with urllib.request.urlopen(url, timeout=30) as answer:
                return answer.headers, answer.read()

        headers, page = fetch(self.sandbox.inbox)
        csp = policy(headers.get("Content-Security-Policy", ""))
        for directive in ("script-src", "style-src"):
            self.assertEqual(csp.get(directive, csp.get("default-src")), ["'self'"], directive)
        # The browser holds the page to it: markup that slipped in could not run a script inline.
        ran = self.driver.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
            "document.body.append(s); return window.__inline === 1;"
        )
        self.assertFalse(ran, "an inline script ran in the page")
        resources = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map((r) => r.name)"
        )
        for url in resources:
            self.assertTrue(url.startswith(self.sandbox.url + "/"), url)
        assets = [url for url in resources if "/_sandbox/ui/" in url]
        self.assertTrue(assets, "the page's script and style come from /_sandbox/ui/")
        weight = len(page) + sum(len(fetch(url)[1]) for url in assets)
        self.assertLess(weight, 150 * 1024, "the page, its script and its style")

    def test_page_answers_only_loopback_host_names(self):
        parts = urlsplit(self.sandbox.inbox)
        for host, status in ((f"127.0.0.1:{parts.port}", 200), (f"rebound.example:{parts.port}", 403)):
            with self.subTest(host=host):
                connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
                connection.request("GET", parts.path, headers={"Host": host})
                self.assertEqual(connection.getresponse().status, status)
                connection.close()


if __name__ == "__main__":
    unittest.main()
