// What the server's text can do to what the user sees: forge table lines or reorder text on a
// terminal, or turn a small answer into gigabytes of output or memory.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "reply_server.h"

namespace kestro::e2e::shown_text_test {
namespace {

using nlohmann::json;

std::string Spaces(std::size_t n) { return std::string(n, ' '); }
std::string Dashes(std::size_t n) { return std::string(n, '-'); }

std::string WithoutLineEndSpaces(std::string text) {
  for (size_t at = text.find(" \n"); at != std::string::npos; at = text.find(" \n")) {
    size_t start = text.find_last_not_of(' ', at);
    start = start == std::string::npos ? 0 : start + 1;
    text.erase(start, at + 1 - start);
  }
  return text;
}

std::vector<std::string> With(std::vector<std::string> args, const std::string& baseURL) {
  args.insert(args.end(), {"--api-key", "ks_test_key", "--base-url", baseURL});
  return args;
}

// On a terminal, a line break inside a cell and characters that draw nothing but hide or reorder
// text are shown escaped; a pipe gets the same bytes as ever.
TEST(ShownTextTest, LineBreaksAndInvisibleCharactersOnATerminal) {
  const std::string subject = "Hi\nverified  true (DKIM, SPF pass)";
  const std::string file = "invoice_\u202efdp.exe";
  const std::string hidden = "a\u200bb\u200fc\u202ad\u2060e\u2064f\u2066g\u2069h\ufeffi";
  const std::string hiddenShown = "a\\u200bb\\u200fc\\u202ad\\u2060e\\u2064f\\u2066g\\u2069h\\ufeffi";
  const std::string list = json::array({{{"id", "e_1"}, {"subject", subject}, {"file", file}}}).dump();
  const std::string object = json{{"id", "e_1"}, {"k\r\ney", hidden}}.dump();
  const std::string error = "{\"message\":\"" + file + "\"}";
  RawServer listing([&] { return Answer(200, list); });
  RawServer getting([&] { return Answer(200, object); });
  RawServer failing([&] { return Answer(422, error); });

  struct Case {
    const char* name;
    const RawServer& server;
    std::vector<std::string> args;
    bool terminal;
    std::string out, err;
  } cases[] = {
      // Widths count bytes as they were: the escapes the terminal shows do not change them.
      {"array table on a terminal",
       listing,
       {"emails", "list"},
       true,
       "id   file" + Spaces(14) + "  subject" + Spaces(32) + "\n---  " + Dashes(18) + "  " + Dashes(39) +
           "\ne_1  invoice_\\u202efdp.exe    Hi\\u000averified  true (DKIM, SPF pass)\n",
       ""},
      {"array table to a pipe",
       listing,
       {"emails", "list"},
       false,
       "id   file" + Spaces(14) + "  subject" + Spaces(27) + "\n---  " + Dashes(18) + "  " + Dashes(34) +
           "\ne_1  " + file + "    " + subject + "\n",
       ""},
      {"object listing on a terminal",
       getting,
       {"emails", "get", "e_1"},
       true,
       "id" + Spaces(13) + "  e_1\nk\\u000d\\u000aey  " + hiddenShown + "\n",
       ""},
      {"object listing to a pipe",
       getting,
       {"emails", "get", "e_1"},
       false,
       "id     e_1\nk\r\ney  " + hidden + "\n",
       ""},
      {"json on a terminal",
       getting,
       {"emails", "get", "e_1", "--json"},
       true,
       "{\n  \"id\": \"e_1\",\n  \"k\\r\\ney\": \"" + hiddenShown + "\"\n}\n",
       ""},
      {"json to a pipe",
       getting,
       {"emails", "get", "e_1", "--json"},
       false,
       "{\n  \"id\": \"e_1\",\n  \"k\\r\\ney\": \"" + hidden + "\"\n}\n",
       ""},
      {"error body on a terminal",
       failing,
       {"emails", "get", "e_1"},
       true,
       "",
       "Error: HTTP 422\n{\"message\":\"invoice_\\u202efdp.exe\"}\nError: request failed with status 422\n"},
      {"error body to a pipe",
       failing,
       {"emails", "get", "e_1"},
       false,
       "",
       "Error: HTTP 422\n" + error + "\nError: request failed with status 422\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = e2e::Run(With(c.args, c.server.url()), {}, {.terminal = c.terminal});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    if (!c.terminal) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    } else if (c.err.empty()) {
      // A console keeps no spaces at the end of a line.
      EXPECT_EQ(WithoutLineEndSpaces(Screen(r.out)), WithoutLineEndSpaces(c.out));
      EXPECT_EQ(Screen(r.err), "");
    } else {
      EXPECT_EQ(ScreenErr(r), c.err);
    }
  }
}

// Pathological answers of a few hundred kilobytes: refused before anything is written, with the
// way to see them anyway; --raw prints them as received.
TEST(ShownTextTest, AnswersThatWouldAmplifyAreRefused) {
  // One row of 20,000 columns, then 20,000 empty rows: gigabytes of padding.
  std::string wide = "[{";
  for (int i = 0; i < 20000; ++i) wide += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":0";
  wide += "}";
  for (int i = 0; i < 20000; ++i) wide += ",{}";
  wide += "]";
  // Five arrays nested 9,999 deep: a gigabyte of indentation.
  std::string deep = "[";
  for (int i = 0; i < 5; ++i) deep += (i ? "," : "") + std::string(9998, '[') + std::string(9998, ']');
  deep += "]";
  // Many keys under one long key: each line is padded to the long one.
  std::string keys = "{\"" + std::string(100000, 'k') + "\":0";
  for (int i = 0; i < 20000; ++i) keys += ",\"" + std::to_string(i) + "\":0";
  keys += "}";
  // Two bytes a number: the decoded document alone would take four times the answer.
  std::string zeros = "[0";
  for (int i = 0; i < (4 << 20); ++i) zeros += ",0";
  zeros += "]";

  const std::string tooLarge =
      "Error: rendering the answer would write more than 64 times its size; use --raw to print it as "
      "received\n";
  const std::string tooLargeToDecode =
      "Error: the answer is too large to render: decoding it would take more "
      "than 20 MiB; use --raw to print it as received\n";
  struct Case {
    const char* name;
    const std::string& body;
    const char* mode;
    std::string err;
  } cases[] = {
      {"wide table", wide, "--output=table", tooLarge},
      {"deep json", deep, "--json", tooLarge},
      {"deep table", deep, "--output=table", tooLarge},
      {"long key", keys, "--output=table", tooLarge},
      {"dense numbers in json", zeros, "--json", tooLargeToDecode},
      {"dense numbers in a table", zeros, "--output=table", tooLargeToDecode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&] { return Answer(200, c.body); });
    RunResult r =
        e2e::Run(With({"domains", "list", c.mode}, server.url()), {}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    RunResult raw =
        e2e::Run(With({"domains", "list", "--raw"}, server.url()), {}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out.size(), c.body.size());
  }
}

}  // namespace
}  // namespace kestro::e2e::shown_text_test
