"""The list of e-mails: live updates, filtering, the keyboard, reset, the received tab."""

import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import InboxTest, row_sel, sel, wait_for


def type_into(field, text):
    # WebDriver's clear() fires no input event; a user selects the text and deletes it.
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACKSPACE)
    if text:
        field.send_keys(text)


class ListTest(InboxTest):
    def test_sent_emails_appear_live_newest_first(self):
        self.open_inbox()
        self.mark()
        sent = [
            ("deliver@simulator.kestro.test", "Welcome aboard", "onboarding"),
            ("ana@example.com", "Your receipt #4021", "receipt"),
            ("bounce@simulator.kestro.test", "Password reset", "security"),
        ]
        ids = []
        for to, subject, tag in sent:
            ids.append(self.kestro.send(to, subject, extra=("--tag", f"category={tag}")))
            self.row(ids[-1], timeout=2.0)  # within two seconds of the send, without a reload
        self.assert_same_document()
        self.assertEqual(self.row_ids()[:3], ids[::-1])

        for email_id, (to, subject, tag) in zip(ids, sent):
            row = row_sel(email_id)
            with self.subTest(subject=subject):
                self.assertEqual(self.text(f"{row} {sel('subject')}"), subject)
                self.assertIn("hello@acme.test", self.text(f"{row} {sel('from')}"))
                self.assertIn(to, self.text(f"{row} {sel('to')}"))
                self.assertIn(tag, self.text(f"{row} {sel('tags')}"))
                self.assertNotEqual(self.text(f"{row} {sel('time')}").strip(), "")
        # The simulator's outcomes arrive as events after the row: the row follows them.
        for email_id, last in ((ids[0], "delivered"), (ids[2], "bounced")):
            shown = f"{row_sel(email_id)} {sel('last-event')}"
            wait_for(lambda: last in (self.text(shown) or ""), what=f"last event {last}")
        self.assertIn("3", self.find("list-count").text)
        self.assert_same_document()

    def test_rows_are_updated_in_place(self):
        # Enough rows for the list to scroll; the simulator delivers at once, so the only changes
        # that come later are the test's own.
        for i in range(30):
            self.sandbox.api("POST", "/emails", {"from": "Acme <hello@acme.test>", "subject": f"Filler {i}",
                                                "to": ["deliver@simulator.kestro.test"], "text": "t"})
        email_id = self.kestro.send("deliver@simulator.kestro.test", "Stay where you are")
        self.open_inbox()
        badge = f"{self.row(email_id)} {sel('last-event')}"
        wait_for(lambda: self.text(badge) == "delivered", what="the row delivered")

        # What a person holds: the row under the pointer and its cells, the focus, the scroll position.
        row = self.driver.find_element(By.CSS_SELECTOR, row_sel(email_id))
        kept = [row] + [row.find_element(By.CSS_SELECTOR, sel(cell)) for cell in ("subject", "to", "last-event")]
        self.driver.execute_script("arguments[0].focus()", row)
        pane = "document.querySelector('.list-pane')"
        self.driver.execute_script(f"{pane}.scrollTop = 120")

        # A change of the e-mail, then a new e-mail above it.
        self.sandbox.control("POST", f"/emails/{email_id}/events", {"type": "email.opened"})
        wait_for(lambda: self.text(badge) == "opened", what="the row's new last event")
        newer = self.kestro.send("deliver@simulator.kestro.test", "Arrives above")
        wait_for(lambda: self.row_ids()[:1] == [newer], what="the new row above")
        for element in kept:
            with self.subTest(element=element.get_attribute("data-testid")):
                self.assertTrue(element.is_displayed())  # a replaced element raises: it is stale
        self.assertEqual(kept[-1].text, "opened", "the kept badge shows the new event")
        self.assertEqual(self.driver.switch_to.active_element, row, "the focus left the row")

        scrolled = self.driver.execute_script(f"return {pane}.scrollTop")
        self.assertGreater(scrolled, 0, "the list does not scroll")
        self.sandbox.control("POST", f"/emails/{email_id}/events", {"type": "email.clicked",
                                                                     "link": "https://example.com/"})
        wait_for(lambda: self.text(badge) == "clicked", what="the click shown")
        self.assertEqual(self.driver.execute_script(f"return {pane}.scrollTop"), scrolled)
        self.assertEqual(self.driver.switch_to.active_element, row)

    def test_filter_by_recipient_or_subject(self):
        emails = {
            "invoice": self.kestro.send("alice@example.com", "Invoice 42 is ready"),
            "welcome": self.kestro.send("bob@example.com", "Welcome aboard"),
            "reminder": self.kestro.send("carol@example.org", "Reminder: your invoice"),
        }
        self.open_inbox()
        field = self.find("filter")
        cases = [
            ("invoice", {"invoice", "reminder"}),  # subject text, either case
            ("bob@", {"welcome"}),  # recipient
            ("EXAMPLE.ORG", {"reminder"}),
            ("no such text", set()),
            ("", {"invoice", "welcome", "reminder"}),
        ]
        for text, expected in cases:
            with self.subTest(filter=text):
                type_into(field, text)
                want = sorted(emails[name] for name in expected)
                wait_for(lambda: sorted(self.row_ids()) == want, what=f"rows {expected}")
                wait_for(lambda: str(len(expected)) in self.find("list-count").text, what="the count")

    def test_keyboard_moves_opens_and_closes(self):
        ids = [self.kestro.send(f"jo{i}@example.com", f"Message {i}") for i in range(3)]
        self.open_inbox()
        order = self.row_ids()
        self.assertEqual(sorted(order), sorted(ids))

        def selected():
            return self.row_ids('[aria-selected="true"]')

        def press(key):
            ActionChains(self.driver).send_keys(key).perform()

        self.blur()
        press("j")
        first = wait_for(lambda: selected(), what="a selected row after j")
        self.assertEqual(len(first), 1)
        start = order.index(first[0])
        self.assertLess(start, 2, "j must select a row that has one below it")
        moves = (("j", 1), ("k", 0), (Keys.ARROW_DOWN, 1), (Keys.ARROW_UP, 0), (Keys.ARROW_DOWN, 1))
        for key, offset in moves:
            press(key)
            want = [order[start + offset]]
            wait_for(lambda: selected() == want, what=f"selection {want} after {key!r}")

        # "/" goes to the filter, where letters are text, not commands (every recipient holds a "j").
        press("/")
        filter_field = self.find("filter")
        wait_for(lambda: self.driver.switch_to.active_element == filter_field, what="the filter focused")
        press("j")
        self.assertEqual(self.find("filter").get_attribute("value"), "j")
        self.assertEqual(len(self.row_ids()), 3)
        self.assertEqual(selected(), [order[start + 1]])
        type_into(self.find("filter"), "")

        self.blur()
        press(Keys.ENTER)
        message = self.wait_find("message")
        wait_for(lambda: order[start + 1] in self.find("stored-json", within=message).text, what="the e-mail")
        press(Keys.ESCAPE)
        wait_for(lambda: not any(m.is_displayed() for m in self.find_all("message")), what="the view closed")

    def test_reset_asks_first(self):
        ids = [self.kestro.send("ana@example.com", f"Keep me {i}") for i in range(2)]
        self.open_inbox()
        for email_id in ids:
            self.row(email_id)

        self.find("reset").click()
        self.wait_find("reset-cancel").click()
        wait_for(lambda: not self.find_all("reset-confirm") or not self.find("reset-confirm").is_displayed(),
                 what="the confirmation closed")
        self.assertEqual(sorted(self.row_ids()), sorted(ids))
        self.assertEqual(len(self.sandbox.api("GET", "/emails")["data"]), 2)

        self.find("reset").click()
        self.wait_find("reset-confirm").click()
        wait_for(lambda: self.row_ids() == [], what="an empty list")
        self.assertEqual(self.sandbox.api("GET", "/emails")["data"], [])

    def test_inbound_form_receives_an_email(self):
        self.open_inbox()
        self.find("tab-received").click()
        wait_for(lambda: self.find("tab-received").get_attribute("aria-selected") == "true", what="the tab")
        self.assertEqual(self.find("tab-sent").get_attribute("aria-selected"), "false")
        form = self.wait_find("inbound-form")
        fields = {
            "from": "Customer <customer@example.com>",
            "to": "support@acme.test",
            "subject": "Where is my order?",
            "text": "Order 1234 has not arrived.",
        }
        for name, value in fields.items():
            field = form.find_element("css selector", f'[name="{name}"]')
            field.clear()
            field.send_keys(value)
        self.find("inbound-send", within=form).click()

        def shown():
            return self.driver.execute_script(
                "return [...document.querySelectorAll('[data-testid=\"email-row\"]')].filter((row) =>"
                "  row.getClientRects().length &&"
                "  row.querySelector('[data-testid=\"subject\"]').textContent === arguments[0])"
                "  .map((row) => row.dataset.id);",
                fields["subject"],
            )

        row_ids = wait_for(shown, what="the received e-mail's row")
        received = self.sandbox.api("GET", "/emails/receiving")["data"]
        stored = [e for e in received if e["subject"] == fields["subject"]]
        self.assertEqual(len(stored), 1)
        self.assertEqual(row_ids, [stored[0]["id"]])
        self.assertEqual(stored[0]["to"], [fields["to"]])

        self.find("tab-sent").click()
        wait_for(lambda: self.find("tab-sent").get_attribute("aria-selected") == "true", what="the sent tab")
        wait_for(lambda: shown() == [], what="the received e-mail gone from the sent tab")


if __name__ == "__main__":
    unittest.main()
