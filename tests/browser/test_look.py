"""The page in a wide and a narrow window, light and dark, with screenshots of each as test
output (BUILD/browser-screenshots/). With KESTRO_INBOX_SCREENSHOT=PATH it also writes the
README's picture of the list there (`make screenshot`)."""

import os
import unittest
from pathlib import Path

from harness import InboxTest, wait_for

RECEIPT = """<div style="font-family: sans-serif; max-width: 520px; margin: auto">
<h2 style="color: #3b5bdb">Thanks for your order, Ana!</h2>
<p>We received your payment. Here is your receipt.</p>
<table style="width: 100%; border-collapse: collapse">
<tr><td>Annual plan</td><td style="text-align: right">96.00 EUR</td></tr>
<tr><td>VAT</td><td style="text-align: right">19.20 EUR</td></tr>
<tr style="font-weight: bold; border-top: 1px solid #ccc">
<td>Total</td><td style="text-align: right">115.20 EUR</td></tr>
</table>
<p style="color: #666; font-size: 12px">Acme Inc., 1 Market Street</p></div>"""

# A few e-mails as an application sends them; the simulator addresses give a bounce and a complaint.
EMAILS = [
    ("Acme <hello@acme.test>", "jo.bloggs@example.com", "Welcome to Acme, Jo!", "onboarding"),
    ("Acme Billing <billing@acme.test>", "ana.silva@example.com", "Your receipt #4021", "receipt"),
    ("Acme Security <security@acme.test>", "bounce@simulator.kestro.test", "Reset your password", "security"),
    ("Acme <hello@acme.test>", "sam.lee@example.org", "Your weekly digest: 3 new comments", "digest"),
    ("Acme Billing <billing@acme.test>", "complain@simulator.kestro.test", "Invoice INV-2026-12", "invoice"),
    ("Acme Shop <shop@acme.test>", "deliver@simulator.kestro.test", "Your order has shipped", "order"),
]

SIZES = {"wide": (1280, 800), "narrow": (390, 844)}


class LookTest(InboxTest):
    def setUp(self):
        super().setUp()
        self.ids = []
        for sender, to, subject, tag in EMAILS:
            html = RECEIPT if "receipt" in subject else f"<p>{subject}</p>"
            tags = ("--tag", f"category={tag}")
            self.ids.append(self.kestro.send(to, subject, html=html, sender=sender, extra=tags))
        self.sandbox.control("POST", "/clock", {"advance_seconds": 2})  # ordinary addresses are delivered
        self.sandbox.control("POST", f"/emails/{self.ids[0]}/events", {"type": "email.opened"})

    def background_lightness(self):
        """0 for black to 1 for white: the body's background, else the root's."""
        color = self.driver.execute_script(
            "const body = getComputedStyle(document.body).backgroundColor;"
            "const root = getComputedStyle(document.documentElement).backgroundColor;"
            "return body === 'rgba(0, 0, 0, 0)' ? root : body;"
        )
        channels = [float(c) for c in color[color.index("(") + 1 : color.index(")")].split(",")[:3]]
        return sum(channels) / (3 * 255)

    def test_wide_and_narrow_light_and_dark(self):
        for size, (width, height) in SIZES.items():
            for dark in (False, True):
                scheme = "dark" if dark else "light"
                with self.subTest(size=size, scheme=scheme):
                    self.viewport(width, height, dark)
                    self.open_inbox()
                    self.row(self.ids[0])
                    if dark:
                        self.assertLess(self.background_lightness(), 0.5, "dark mode follows the system")
                    else:
                        self.assertGreater(self.background_lightness(), 0.5)
                    self.assert_fits(width)
                    self.screenshot(f"list-{size}-{scheme}")
                    self.open_message(self.ids[1])
                    self.assert_fits(width)
                    self.screenshot(f"message-{size}-{scheme}")

    def assert_fits(self, width):
        scroll = self.driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scroll, width, "the page scrolls sideways")

    def test_readme_picture(self):
        target = os.environ.get("KESTRO_INBOX_SCREENSHOT")
        if not target:
            self.skipTest("KESTRO_INBOX_SCREENSHOT is not set (make screenshot sets it)")
        self.viewport(1100, 640)
        self.open_inbox()
        wait_for(lambda: len(self.row_ids()) >= len(EMAILS), what="every e-mail")
        self.blur()
        path = Path(target)
        self.driver.save_screenshot(str(path))
        self.assertLess(path.stat().st_size, 150 * 1024, "the picture must stay small")


if __name__ == "__main__":
    unittest.main()
