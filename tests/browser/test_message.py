"""One e-mail opened: its parts, its events and webhook deliveries, and accessibility."""

import base64
import json
import re
import unittest
import urllib.request

from harness import NODE_MODULES, InboxTest, sel, verify_webhook, wait_for

AXE = NODE_MODULES / "axe-core" / "axe.min.js"
INVOICE = b"42.00 EUR\n"


class MessageTest(InboxTest):
    def send_full(self):
        """An e-mail with every part the view shows, sent through the API (kestro sends no attachments)."""
        body = {
            "from": "Acme Billing <billing@acme.test>",
            "to": ["ana@example.com"],
            "cc": ["ben@example.com"],
            "bcc": ["audit@acme.test"],
            "reply_to": ["help@acme.test"],
            "subject": "Your invoice for December",
            "html": "<h1>Invoice 2026-12</h1><p>Total: <b>42.00 EUR</b></p>",
            "text": "Invoice 2026-12. Total: 42.00 EUR",
            "headers": {"X-Entity-Ref-ID": "inv-2026-12"},
            "tags": [{"name": "category", "value": "invoice"}],
            "attachments": [{"filename": "invoice.txt", "content": base64.b64encode(INVOICE).decode()}],
        }
        return self.sandbox.api("POST", "/emails", body)["id"]

    def test_message_view_shows_every_part(self):
        email_id = self.send_full()
        self.open_inbox()
        message = self.open_message(email_id)

        frame = self.find("html-frame", within=message)
        self.assertEqual(frame.tag_name, "iframe")
        self.driver.switch_to.frame(frame)
        try:
            heading = wait_for(lambda: self.driver.find_elements("css selector", "h1"), what="the HTML")
            self.assertEqual(heading[0].text, "Invoice 2026-12")
        finally:
            self.driver.switch_to.default_content()

        shown = {
            "text-part": ["Invoice 2026-12. Total: 42.00 EUR"],
            "recipients": ["ana@example.com", "ben@example.com", "audit@acme.test", "help@acme.test"],
            "headers": ["X-Entity-Ref-ID", "inv-2026-12"],
            "tags": ["category", "invoice"],
            "attachment": ["invoice.txt"],
        }
        for part, texts in shown.items():
            text = self.text(f"{sel('message')} {sel(part)}")
            for want in texts:
                with self.subTest(part=part, text=want):
                    self.assertIn(want, text)
        stored = json.loads(self.find("stored-json", within=message).text)
        self.assertEqual(stored["id"], email_id)
        self.assertEqual(stored["subject"], "Your invoice for December")

        link = wait_for(lambda: self.find("attachment", within=message).get_attribute("href"), what="a link")
        with urllib.request.urlopen(link, timeout=30) as answer:
            self.assertEqual(answer.read(), INVOICE)

    def frame_height(self):
        return self.driver.execute_script(f"return document.querySelector('{sel('html-frame')}').clientHeight")

    def frame_shows_all(self):
        """True when the e-mail's frame shows its whole content, #end included, without scrolling."""
        self.driver.switch_to.frame(self.find("html-frame", within=self.find("message")))
        try:
            return self.driver.execute_script(
                """const root = document.documentElement, end = document.getElementById('end');
                return document.readyState === 'complete' && !!end && root.scrollHeight <= root.clientHeight
                  && end.getBoundingClientRect().bottom <= root.clientHeight;"""
            )
        finally:
            self.driver.switch_to.default_content()

    def test_the_html_frame_is_as_tall_as_the_email(self):
        cases = [
            ("tall", '<!DOCTYPE html><div style="height: 3000px"></div><p id="end">end</p>', 3000, 20000),
            ("without a doctype", '<div style="height: 1500px"></div><p id="end">end</p>', 1500, 20000),
            ("positioned far down", '<!DOCTYPE html><p id="end" style="position: absolute; top: 2000px">end</p>', 2000, 20000),
            ("short", '<!DOCTYPE html><p id="end">short</p>', 50, 150),
            # The paragraph's margin counts though a script (made inert) comes after it.
            ("a script last", '<!DOCTYPE html><h1>Hi</h1><p id="end">end</p><script>var x = 1;</script>', 50, 300),
        ]
        ids = [(name, self.kestro.send("deliver@simulator.kestro.test", name, html=html), low, high)
               for name, html, low, high in cases]
        self.open_inbox()
        for name, email_id, low, high in ids:
            with self.subTest(name):
                self.open_message(email_id)
                wait_for(lambda: self.frame_shows_all() and low <= self.frame_height() <= high,
                         what=f"a frame of {low} to {high} px showing the whole e-mail")

    def test_the_html_frame_follows_the_email_as_the_window_narrows_and_widens(self):
        words = " ".join(["word"] * 3000)
        # Without a doctype the body's box fills the frame, however tall the content.
        for doctype in ("<!DOCTYPE html>", ""):
            with self.subTest(doctype=doctype):
                email_id = self.kestro.send("deliver@simulator.kestro.test", "Wordy", html=f'{doctype}<p id="end">{words}</p>')
                self.viewport(1280, 800)
                self.open_inbox()
                self.open_message(email_id)
                wide = wait_for(lambda: self.frame_shows_all() and self.frame_height(), what="the wide frame sized")
                self.viewport(600, 800)
                narrow = wait_for(lambda: self.frame_shows_all() and self.frame_height() > wide and self.frame_height(),
                                  what="a taller frame for a narrower window")
                self.viewport(1280, 800)
                wait_for(lambda: self.frame_shows_all() and self.frame_height() < narrow, what="a shorter frame again")

    def test_bounced_shows_in_the_timeline_and_reaches_the_webhook(self):
        receiver = self.server()
        webhook = self.kestro.run(
            "webhooks", "create", "--endpoint", receiver.url + "/hooks", "--event", "email.bounced"
        )
        # Delivered at once: no later change redraws the view under a click.
        email_id = self.kestro.send("deliver@simulator.kestro.test", "Your order has shipped")
        self.open_inbox()
        message = self.open_message(email_id)

        self.find("add-event-bounced", within=message).click()
        self.wait_find("event", '[data-type="email.bounced"]', within=message)
        self.assertIn("email.bounced", self.sandbox.event_types(email_id))

        _, requests = wait_for(lambda: (s := receiver.seen())[1] and s, what="the webhook delivery")
        self.assertEqual(len(requests), 1)
        event = json.loads(requests[0]["body"])
        self.assertEqual((event["type"], event["data"]["email_id"]), ("email.bounced", email_id))
        self.assertEqual(verify_webhook(webhook["signing_secret"], requests[0]), "ok")

        # One delivery, its attempts inside it: the first answered 200, the second is made by hand.
        succeeded = sel("delivery", "[data-status=succeeded]")
        in_message = f"{sel('message')} {succeeded}"
        def answers(selector):  # the 200s the attempts shown got
            return len(re.findall(r"\b200\b", self.text(selector) or ""))

        wait_for(lambda: answers(in_message) == 1, what="the delivery's 200")
        retry = f"{in_message} {sel('retry')}"
        self.click(retry)
        wait_for(lambda: len(receiver.seen()[1]) == 2, what="the delivery sent again")
        self.assertEqual(json.loads(receiver.seen()[1][1]["body"])["type"], "email.bounced")
        wait_for(lambda: answers(in_message) == 2, what="the second attempt shown")

        # The request the receiver got: its signature headers and the event, as sent the last time.
        self.click(f"{in_message} {sel('request')} summary")
        shown_request = wait_for(lambda: (t := self.text(f"{in_message} {sel('request')} pre")) and "webhook-signature" in t and t,
                                 what="the request shown")
        last = receiver.seen()[1][1]
        self.assertIn(f"webhook-id: {last['headers']['webhook-id']}", shown_request)
        self.assertIn(f"webhook-signature: {last['headers']['webhook-signature']}", shown_request)
        self.assertIn('"type": "email.bounced"', shown_request)

        self.find("tab-webhooks").click()
        shown = sel("webhook", f'[data-id="{webhook["id"]}"]')
        delivery = f"{shown} {succeeded}"
        wait_for(lambda: answers(delivery) == 2, what="the delivery in the webhooks tab")
        self.assertIn("Your order has shipped", self.text(delivery))
        self.assertIn(receiver.url + "/hooks", self.text(shown))
        # Its e-mail opens from it.
        self.click(f"{delivery} button[data-email]")
        message = self.wait_find("message")
        wait_for(lambda: email_id in self.find("stored-json", within=message).text, what="the e-mail's JSON")

    def test_webhooks_tab_lists_failed_deliveries_first(self):
        receiver = self.server(lambda request: (500 if "Will fail" in request["body"] else 200, {}, b""))
        webhook = self.kestro.run("webhooks", "create", "--endpoint", receiver.url, "--event", "email.sent")
        arrives = self.kestro.send("deliver@simulator.kestro.test", "Arrives")
        fails = self.kestro.send("deliver@simulator.kestro.test", "Will fail")

        def attempts():
            found = self.sandbox.control("GET", f"/deliveries?email_id={fails}")["data"]
            return (len(found[0]["attempts"]), found[0]["status"]) if found else (0, "")

        # Each retry is due a while after the one before: the clock passes them one by one.
        for tries in range(1, 9):
            wait_for(lambda: attempts()[0] >= tries, what=f"attempt {tries}")
            if attempts()[1] == "failed":
                break
            self.sandbox.control("POST", "/clock", {"advance_seconds": 36001})
        self.assertEqual(attempts()[1], "failed")

        self.open_inbox()
        self.find("tab-webhooks").click()
        hook = sel("webhook", f'[data-id="{webhook["id"]}"]')
        deliveries = f"{hook} {sel('delivery')}"
        shown = wait_for(
            lambda: self.driver.execute_script(
                "return [...document.querySelectorAll(arguments[0])]"
                "  .map((d) => [d.dataset.status, d.innerText]);",
                deliveries,
            ),
            what="the webhook's deliveries",
        )
        self.assertEqual([status for status, _ in shown], ["failed", "succeeded"])
        self.assertIn("Will fail", shown[0][1])
        self.assertIn("Arrives", shown[1][1])
        self.assertTrue(fails and arrives)

        # The failed delivery retried from the webhook's own button, then the webhook disabled.
        before = attempts()[0]
        self.click(f"{hook} button[data-action=retry]")
        wait_for(lambda: attempts()[0] == before + 1, what="the failed delivery attempted again")
        self.click(f"{hook} button[data-action=disable]")
        wait_for(lambda: self.sandbox.control("GET", "/webhooks?limit=1")["data"][0]["status"] == "disabled",
                 what="the webhook disabled")
        wait_for(lambda: self.text(f"{hook} button[data-action=enable]"), what="the button to enable it again")

    def test_webhooks_tab_is_updated_in_place(self):
        receiver = self.server()
        webhook = self.kestro.run("webhooks", "create", "--endpoint", receiver.url, "--event", "email.sent")
        first = self.kestro.send("deliver@simulator.kestro.test", "First")
        wait_for(lambda: len(receiver.seen()[1]) == 1, what="the first delivery")
        delivery = self.sandbox.control("GET", f"/deliveries?email_id={first}")["data"][0]["id"]
        self.open_inbox()
        self.find("tab-webhooks").click()
        hook = sel("webhook", f'[data-id="{webhook["id"]}"]')
        shown = f"{hook} " + sel("delivery", f'[data-id="{delivery}"]')
        wait_for(lambda: self.text(f"{shown}[data-status=succeeded]"), what="the first delivery shown")
        kept = self.driver.find_element("css selector", f"{shown} {sel('retry')}")

        # A second e-mail's delivery changes the webhook's counts and list while the button is held.
        self.kestro.send("deliver@simulator.kestro.test", "Second")
        wait_for(lambda: len(self.driver.find_elements("css selector", f"{hook} {sel('delivery')}")) == 2,
                 what="the second delivery shown")
        wait_for(lambda: "2 succeeded" in (self.text(hook) or ""), what="the counts")
        self.assertTrue(kept.is_displayed())  # a replaced button raises: it is stale
        kept.click()
        wait_for(lambda: len(receiver.seen()[1]) == 3, what="the first delivery sent again")
        self.assertEqual(json.loads(receiver.seen()[1][2]["body"])["data"]["email_id"], first)

    def test_no_serious_accessibility_violations(self):
        if not AXE.exists():
            self.fail(f"{AXE} is missing: run BUILD=... scripts/install-deps browser")
        # A webhook nobody answers: the tab shows deliveries retrying, with their buttons and requests.
        webhook = self.kestro.run("webhooks", "create", "--endpoint", "http://127.0.0.1:1/", "--event", "email.sent")
        email_id = self.send_full()
        self.kestro.send("bounce@simulator.kestro.test", "Password reset")
        self.open_inbox()
        self.row(email_id)

        def webhooks():
            self.find("tab-webhooks").click()
            hook = sel("webhook", f'[data-id="{webhook["id"]}"]')
            self.click(f"{hook} {sel('request')} summary")
            wait_for(lambda: "webhook-id" in (self.text(f"{hook} {sel('request')} pre") or ""), what="a request")

        views = {"list": lambda: None, "message": lambda: self.open_message(email_id), "webhooks": webhooks}
        for view, show in views.items():
            with self.subTest(view=view):
                show()
                self.assertEqual(self.serious_violations(), [])

    def serious_violations(self):
        # WebDriver's scripts run outside the page's Content-Security-Policy, which refuses any
        # script that is not the page's own: axe must be there after this, or the check is void.
        self.driver.execute_script(AXE.read_text())
        injected = self.driver.execute_script("return typeof axe === 'object'")
        self.assertTrue(injected, "axe-core was not injected")
        violations = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {iframes: false, resultTypes: ['violations']})"
            "  .then((r) => done(r.violations), (e) => done(String(e)));"
        )
        self.assertIsInstance(violations, list, violations)
        return [
            {"id": v["id"], "impact": v["impact"], "nodes": [n["target"] for n in v["nodes"]][:5]}
            for v in violations
            if v["impact"] in ("serious", "critical")
        ]


if __name__ == "__main__":
    unittest.main()
