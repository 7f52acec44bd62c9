// What a wait reads out of an e-mail, and the waits it refuses before holding a worker.
#include "wait.h"

#include <gtest/gtest.h>

namespace kestro::sandbox::wait_test {
namespace {

using Strings = std::vector<std::string>;

// One row: two bodies in, two lists out. The lists are compared whole, so a wrong order or a
// surviving repeat fails just as a missing item does.
struct DigCase {
  const char* name;
  // An empty `text` stands for an e-mail without a text part, which is when codes come from the
  // HTML instead.
  std::string html, text;
  Strings links, codes;
};

TEST(WaitTest, DigsLinksAndCodesOutOfBodies) {
  // Near misses sit beside the hits: 1234-56789012 gives two codes because the hyphen parts them,
  // while 123456789 is one digit too long. In the HTML row 4&#48;4&#x30; must give 4040, so
  // entities have to be decoded before digits are counted; the digits in the style, script and
  // comment must not show up.
  const DigCase cases[] = {
      {"hrefs in order, entities decoded, repeats dropped",
       R"(<a href="https://app.example/confirm?u=1&amp;t=2">Go</a> <A HREF='/relative'>x</A>)"
       R"(<link rel=stylesheet href=https://cdn.example/s.css><a href="https://app.example/confirm?u=1&amp;t=2">)",
       "",
       {"https://app.example/confirm?u=1&t=2", "/relative", "https://cdn.example/s.css"},
       {}},
      {"text URLs after the hrefs, sentence punctuation left out",
       R"(<a href="https://a.example/x">x</a>)",
       "Open https://b.example/path?q=1. Or (see http://c.example/a_(b)). Also <https://d.example>, "
       "https://a.example/x again; and HTTPS://E.example/Up!",
       {"https://a.example/x", "https://b.example/path?q=1", "http://c.example/a_(b)", "https://d.example",
        "HTTPS://E.example/Up"},
       {}},
      {"a scheme alone is no URL; other schemes in text are not links",
       "",
       "see https:// and ftp://f.example",
       {},
       {}},
      {"codes of the text part: standalone runs of 4 to 8 digits",
       "<p>HTML code 999999</p>",
       "Your code is 123456. Backup: 1234-56789012, not 123, not 123456789, not A12345 nor 12345b, "
       "twice 123456, an order #4321.",
       {},
       {"123456", "1234", "56789012", "4321"}},
      {"codes of the HTML's text when there is no text part; tags, entities and comments part them",
       "<style>.x{color:#111111}</style><p>Code:&nbsp;<b>424242</b></p><td>1111</td><td>2222</td>"
       "<!-- 31337 --><script>var n = 55555;</script><p>4&#48;4&#x30;",
       "",
       {},
       {"424242", "1111", "2222", "4040"}},
      {"no bodies, nothing found", "", "", {}, {}},
      {"broken HTML stays readable", R"(<a href="https://x.example/1>unclosed < 5 and 1234 <a)", "", {}, {}},
  };
  // The checks are EXPECTs, so one failing row does not hide the rows after it; the name tells
  // which one it was.
  for (const DigCase& c : cases) {
    Digest digest = DigOut(c.html, c.text);
    EXPECT_EQ(digest.links, c.links) << c.name;
    EXPECT_EQ(digest.codes, c.codes) << c.name;
  }
}

TEST(WaitTest, RefusesQueriesItCouldNeverAnswer) {
  // Each query is paired with a piece of the message it must get. The timeouts 0 and 61 lie just
  // outside the range; 60 is accepted further down.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"color", "red"}}, "Unknown parameter `color`"},
      {{{"event", "email.delivered"}, {"box", "sent"}},
       "The `box` parameter cannot be combined with `event`"},
      {{{"delivery", "any"}, {"to", "a@example.com"}},
       "The `to` parameter cannot be combined with `delivery`"},
      {{{"webhook_id", "w1"}}, "The `webhook_id` parameter needs `delivery`"},
      {{{"email_id", "e1"}}, "The `email_id` parameter needs `event`"},
      {{{"box", "spam"}}, "The `box` parameter"},
      {{{"to", "nobody"}}, "The `to` parameter must be an e-mail address"},
      {{{"tag", "plain"}}, "The `tag` parameter must read name:value"},
      {{{"box", "received"}, {"tag", "a:b"}}, "cannot be combined with box=received"},
      {{{"event", "email.arrived"}}, "Unknown event `email.arrived`"},
      {{{"delivery", "maybe"}}, "The `delivery` parameter"},
      {{{"after", "-1"}}, "The `after` parameter"},
      {{{"timeout", "61"}}, "The `timeout` parameter"},
      {{{"timeout", "0"}}, "The `timeout` parameter"},
      {{{"timeout", "1.5"}}, "The `timeout` parameter"},
  };
  for (const auto& [query, message] : cases) {
    auto parsed = ParseWait(query);
    const Reply* refused = std::get_if<Reply>(&parsed);
    // An ASSERT, since the lines below dereference the pointer, which is null when the query was
    // accepted.
    ASSERT_NE(refused, nullptr) << message;
    EXPECT_EQ(refused->status, 422) << message;
    // A missing member reads as the empty string and so fails the comparison.
    EXPECT_EQ(refused->body.value("name", ""), "validation_error") << message;
    // Only a part is looked for, so the wording around it may change freely.
    EXPECT_NE(refused->body.value("message", "").find(message), std::string::npos)
        << refused->body.dump() << " lacks " << message;
  }
  // The accepted side: the display name is dropped and the address lower-cased, as WaitQuery
  // promises.
  auto parsed = ParseWait({{"to", "Ada <ADA@Example.com>"}, {"timeout", "60"}, {"after", "7"}});
  const WaitQuery* query = std::get_if<WaitQuery>(&parsed);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->to, "ada@example.com");
  EXPECT_EQ(query->timeout.count(), 60);
  // An unset optional never equals 7, so this also checks that `after` was set.
  EXPECT_EQ(query->after, 7u);
}

}  // namespace
}  // namespace kestro::sandbox::wait_test
