/*
 * Runs TextFromHtml over a table of HTML inputs and compares each result, byte for byte, with the
 * plain text expected.
 */
#include "html_text.h"

#include <gtest/gtest.h>

namespace kestro::sandbox::html_text_test {
namespace {

// The link rows fix when an address is printed: text that differs from it gives "the news (url)",
// text equal to it or an image without text gives the address once, and mailto, "#top",
// javascript: and a missing href leave the text alone. In the title="a > b" row, the quoted ">"
// must not end the tag.
TEST(TextFromHtml, ReadsAsAMailClientShowsItWithoutHtml) {
  // Rows fill this by position, input first. Expected text is UTF-8: &#233; is U+00E9, hence the
  // bytes C3 A9.
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"<div>One</div><div>Two</div>Three<br>Four<br/><br />Five", "One\nTwo\nThree\nFour\nFive"},
      {"<h1>Title</h1>\n  <p>Some   text\n   over\tlines.</p>", "Title\n\nSome text over lines."},
      {"<ul><li>a</li><li>b <b>bold</b></li></ul><p>after</p>", "- a\n- b bold\n\nafter"},
      // Entities, named and numbered; an unknown one and a bare "&" stay as they are.
      {"Fish &amp; chips &lt;3 &quot;x&quot; &#39;y&#39; caf&#233; &#x2014; a&nbsp;b",
       "Fish & chips <3 \"x\" 'y' caf\xc3\xa9 \xe2\x80\x94 a b"},
      {"AT&T &bogus; &#xZZ; 1 < 2", "AT&T &bogus; &#xZZ; 1 < 2"},
      // What is not text is dropped.
      {"<html><head><title>T</title><style>p{color:red}</style></head><body>Hi<script>alert('<p>x</p>')</"
       "script> there</body></html>",
       "Hi there"},
      {"a<!-- hidden <p>comment</p> -->b<!DOCTYPE html>", "ab"},
      {"<SCRIPT type=x>var a = 1;</SCRIPT >Shown", "Shown"},
      // Links keep their address.
      {"Read <a href=\"https://example.com/a?b=1&amp;c=2\">the news</a>.",
       "Read the news (https://example.com/a?b=1&c=2)."},
      {"<a href='https://example.com'>https://example.com</a>", "https://example.com"},
      {"<a href=https://example.com/x><img src=x.png></a>", "https://example.com/x"},
      {"<a href=\"mailto:a@example.com\">a@example.com</a> <a href=\"#top\">Top</a>", "a@example.com Top"},
      {"<a name=x>anchor</a> and <a href=\"javascript:void(0)\">js</a>", "anchor and js"},
      {"<p>Click <a title=\"a > b\" href=\"https://e.example/\">here</a></p>",
       "Click here (https://e.example/)"},
      // Broken or empty input ends where it can.
      {"", ""},
      {"   \n ", ""},
      {"plain text", "plain text"},
      {"Hi <p unfinished", "Hi"},
      {"Hi <script>never closed", "Hi"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row failed.
  // A stray trailing space or newline fails too.
  for (const Case& c : cases) EXPECT_EQ(TextFromHtml(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace kestro::sandbox::html_text_test
