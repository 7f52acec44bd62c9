"""An e-mail that came over SMTP, opened in the inbox: the header fields it came with and its message
as a download, also in an account of its own (--accounts per-key), whose links must name it."""

import smtplib
import unittest
import urllib.request
from email.message import EmailMessage

from harness import InboxTest, Sandbox, sel, wait_for

KEY = "ks_smtp_key_3333"


class SmtpInboxTest(InboxTest):
    def test_smtp_message_shows_its_headers_and_downloads_as_sent(self):
        sandbox = Sandbox("--accounts", "per-key", "--smtp-port", "0")
        self.addCleanup(sandbox.stop)
        smtp = sandbox._read_line_until(lambda line: line.startswith("SMTP: "))[len("SMTP: "):]
        host, port = smtp.rsplit(":", 1)

        message = EmailMessage()
        message["From"] = "Ada <ada@example.com>"
        message["To"] = "bob@example.com"
        message["Subject"] = "Over SMTP"
        message["X-Campaign"] = "spring"
        message.set_content("Plain words.")
        message.add_alternative("<p>Rich <b>words</b>.</p>", subtype="html")
        with smtplib.SMTP(host, int(port), timeout=10) as client:
            client.login("app", KEY)
            client.send_message(message)

        status, listed = sandbox.request("GET", "/emails", headers={"Authorization": "Bearer " + KEY})
        self.assertEqual(status, 200, listed)
        email_id = listed["data"][0]["id"]
        account = next(a["id"] for a in sandbox.control("GET", "/accounts")["data"] if a["id"] != "default")

        self.driver.get(f"{sandbox.inbox}#account={account}")
        self.wait_rendered()
        opened = self.open_message(email_id)

        headers = self.text(f"{sel('message')} {sel('headers')}")
        for want in ("X-Campaign", "spring", "Over SMTP", "Ada <ada@example.com>"):
            self.assertIn(want, headers)
        self.assertIn("Plain words.", self.text(f"{sel('message')} {sel('text-part')}"))

        link = self.find("raw-message", within=opened)
        self.assertEqual(link.get_attribute("download"), "message.eml")
        href = link.get_attribute("href")
        self.assertIn(f"account={account}", href)
        # What the link gives is the message as the client sent it.
        with urllib.request.urlopen(href, timeout=10) as answer:
            self.assertIn("attachment", answer.headers.get("Content-Disposition", ""))
            raw = answer.read().decode()
        self.assertIn("X-Campaign: spring", raw)
        self.assertIn("Subject: Over SMTP", raw)
        wait_for(lambda: self.find("raw-message", within=opened).is_displayed(), what="the link shown")


if __name__ == "__main__":
    unittest.main()
