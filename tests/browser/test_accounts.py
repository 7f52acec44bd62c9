"""The account chooser: with --accounts per-key the page shows one account at a time, picked by a
labelled chooser and kept in the page's address, so that a reload shows the same account."""

import unittest

from selenium.webdriver.support.ui import Select

import test_message
from harness import InboxTest, Sandbox, sel, wait_for


class AccountsTest(InboxTest):
    def per_key_sandbox(self):
        sandbox = Sandbox("--accounts", "per-key")
        self.addCleanup(sandbox.stop)
        return sandbox

    def send(self, sandbox, key, subject):
        status, answer = sandbox.request(
            "POST", "/emails",
            {"from": "Acme <hello@acme.test>", "to": ["ana@example.com"], "subject": subject, "text": "t"},
            {"Authorization": "Bearer " + key})
        self.assertEqual(status, 200, answer)
        return answer["id"]

    def subjects(self):
        return [e.text for e in self.driver.find_elements("css selector", sel("subject"))]

    def test_chooser_shows_one_account_and_a_reload_keeps_it(self):
        sandbox = self.per_key_sandbox()
        self.send(sandbox, "ks_first_key_1111", "For the first")
        self.send(sandbox, "ks_second_key_2222", "For the second")
        second = next(a["id"] for a in sandbox.control("GET", "/accounts")["data"]
                      if (a["key"] or "").endswith("2222"))

        self.driver.get(sandbox.inbox)
        self.wait_rendered()
        chooser = wait_for(lambda: self.driver.find_elements("css selector", sel("account")), what="the chooser")[0]
        # Named by its label, and listing every account with its key masked as the journal shows it.
        label = self.driver.find_element("css selector", "label[for='account']")
        self.assertIn("Account", label.text)
        shown = [o.text for o in Select(chooser).options]
        self.assertEqual(len(shown), 3, shown)
        self.assertEqual(shown[0], "default")
        self.assertTrue(all("ks_" not in text for text in shown), shown)
        self.assertEqual(self.subjects(), [])  # the default account sent nothing
        if test_message.AXE.exists():
            self.assertEqual(test_message.MessageTest.serious_violations(self), [])

        Select(chooser).select_by_value(second)
        wait_for(lambda: self.driver.current_url.endswith(f"#account={second}"), what="the address to name it")
        wait_for(lambda: self.subjects() == ["For the second"], what="the second account's e-mails")

        self.driver.refresh()
        self.wait_rendered()
        wait_for(lambda: self.subjects() == ["For the second"], what="the same account after a reload")
        chooser = wait_for(lambda: self.driver.find_elements("css selector", sel("account")), what="the chooser")[0]
        self.assertEqual(Select(chooser).first_selected_option.get_attribute("value"), second)

        # The page follows its account live, and a reset from the page resets that account alone.
        self.send(sandbox, "ks_second_key_2222", "Later for the second")
        wait_for(lambda: self.subjects()[:1] == ["Later for the second"], what="the new e-mail, live")
        self.click(sel("reset"))
        self.click(sel("reset-confirm"))
        wait_for(lambda: self.subjects() == [], what="the second account reset")
        status, listed = sandbox.request("GET", "/_sandbox/emails?box=sent",
                                         headers={"Authorization": "Bearer ks_first_key_1111"})
        self.assertEqual([e["subject"] for e in listed["data"]], ["For the first"])

    def test_no_chooser_with_one_account(self):
        self.open_inbox()
        self.assertEqual(self.find_all("account"), [])


if __name__ == "__main__":
    unittest.main()
