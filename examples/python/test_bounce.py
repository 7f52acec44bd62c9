import json
import time
import unittest
import urllib.error
import urllib.request

from app import App
from sandbox import Account

# A label after "+" keeps this module's mail apart; the simulator bounces it all the same.
BOUNCING = "bounce+python@simulator.kestro.test"


class BounceTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Account()
        self.app = App(self.sandbox.api_url, self.sandbox.api_key)
        self.app.listen()
        self.addCleanup(self.app.close)
        self.app.register_webhook()

    def test_a_bounce_from_a_signed_webhook_is_recorded_and_the_address_not_mailed_again(self):
        since = self.sandbox.change()
        self.app.sign_up(BOUNCING)

        self.sandbox.wait(delivery="succeeded", event="email.bounced", after=since)
        self.assertTrue(self.app.bounces[BOUNCING])
        with self.assertRaisesRegex(ValueError, "bounced"):
            self.app.sign_up(BOUNCING)

    def test_a_webhook_without_a_valid_signature_is_refused_and_changes_nothing(self):
        forged = {"type": "email.bounced", "data": {"to": ["ada@example.com"], "bounce": {"message": "x"}}}
        request = urllib.request.Request(self.app.webhook_url, method="POST", data=json.dumps(forged).encode(), headers={
            "webhook-id": "msg_forged",
            "webhook-timestamp": str(int(time.time())),
            "webhook-signature": "v1,bm90IHRoZSBzaWduYXR1cmU=",
        })
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=30)
        self.assertEqual(refused.exception.code, 400)
        self.assertNotIn("ada@example.com", self.app.bounces)


if __name__ == "__main__":
    unittest.main()
