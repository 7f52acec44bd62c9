import unittest

from app import App
from sandbox import Account


class FollowUpTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Account()
        self.app = App(self.sandbox.api_url, self.sandbox.api_key)

    def test_the_follow_up_goes_out_a_day_after_the_sign_up_not_before(self):
        _, follow_up = self.app.sign_up("grace@example.com")

        self.sandbox.advance_clock(23 * 3600)
        self.assertEqual(self.sandbox.api("GET", f"/emails/{follow_up}")["last_event"], "scheduled")

        since = self.sandbox.change()
        self.sandbox.advance_clock(3600)
        event = self.sandbox.wait(event="email.sent", email_id=follow_up, after=since)["event"]
        self.assertEqual(event["data"]["subject"], "How is it going?")


if __name__ == "__main__":
    unittest.main()
