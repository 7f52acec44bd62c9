import unittest
import urllib.parse

from app import App
from sandbox import Account


class WelcomeTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Account()
        self.app = App(self.sandbox.api_url, self.sandbox.api_key)

    def test_the_welcome_links_sign_in_works_once(self):
        since = self.sandbox.change()
        self.app.sign_up("ada@example.com")

        email = self.sandbox.wait(to="ada@example.com", subject="Welcome", after=since)["email"]
        link = next(href for href in email["links"] if "/sign-in" in href)
        token = urllib.parse.parse_qs(urllib.parse.urlparse(link).query)["token"][0]
        self.assertEqual(self.app.sign_in(token), "ada@example.com")
        self.assertIsNone(self.app.sign_in(token))


if __name__ == "__main__":
    unittest.main()
