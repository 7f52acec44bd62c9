import unittest

from app import ApiError, App
from sandbox import Account

SENDS = {"match": {"method": "POST", "path": "/emails"}}


class RetryTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Account()
        self.app = App(self.sandbox.api_url, self.sandbox.api_key, retry_delay=0.01)
        self.addCleanup(self.sandbox.clear_faults)

    def test_a_send_that_fails_with_a_server_error_is_tried_again_and_goes_out_once(self):
        self.sandbox.add_fault({**SENDS, "times": 1, "status": 500})
        since = self.sandbox.change()
        welcome, _ = self.app.sign_up("alan@example.com")

        self.assertEqual(self.sandbox.faults()[0]["fired"], 1)
        email = self.sandbox.wait(to="alan@example.com", subject="Welcome", after=since)["email"]
        self.assertEqual(email["id"], welcome)
        sent = self.sandbox.api("GET", "/emails")["data"]
        self.assertEqual(len([e for e in sent if e["subject"].startswith("Welcome") and "alan@example.com" in e["to"]]), 1)

    def test_a_send_that_keeps_failing_gives_up_after_three_attempts(self):
        self.sandbox.add_fault({**SENDS, "times": 5, "status": 503})
        with self.assertRaises(ApiError) as failure:
            self.app.sign_up("edsger@example.com")
        self.assertEqual(failure.exception.status, 503)
        self.assertEqual(self.sandbox.faults()[0]["fired"], 3)


if __name__ == "__main__":
    unittest.main()
