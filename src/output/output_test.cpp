/*
 * Compares rendered bodies, number cells and terminal escaping with expected text, byte for byte.
 * The Print tests write to string streams and compare the contents, so padding, trailing spaces
 * and line ends count. Those streams are no TerminalSafeStream, so Print takes its non-terminal
 * path and a line break in a cell stays raw. FormatNumber is called directly, on chosen boundaries
 * and on a number fixture. The last tests drive the escaping alone, first on whole strings, then
 * through a stream that gets a character in two writes.
 */
#include "output/output.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "output/table.h"
#include "output/terminal.h"

namespace kestro::output {
namespace {

// One call of Print and everything it must write. `mode` is passed on as it stands, so unknown
// modes can be tried, and `name` only labels a failure.
struct Case {
  std::string name;
  std::string body;
  std::string mode;
  std::string out;
  // Compared even when empty: a case also checks that nothing unexpected reaches the error stream.
  std::string err;
};

// Every case expects an Ok status, even for bodies that are not JSON or hold a number out of
// range: Print writes those back unchanged and fails only for size.
TEST(PrintTest, Renders) {
  // One byte over the 40-byte column limit: the table keeps 37 bytes and adds "...", while an
  // object listing prints all 41.
  const std::string a41(41, 'a');
  // A key over the limit is cut in the header just as a cell is. Its 45 bytes set the column's
  // width first, which is then capped at 40.
  const std::string k45(45, 'k');
  // Cuts count bytes but filling counts characters. In the split-character case, 36 letters, a
  // two-byte character and "xyz" make 41 bytes; keeping 37 leaves only the first byte of that
  // character, which counts as one, so no filling follows. The complete character alone is one of
  // 40 and gets 39 spaces.
  const Case cases[] = {
      {"raw empty", "", "raw", "", ""},
      {"raw keeps bytes", " {\"b\":1, \"a\":2} ", "raw", " {\"b\":1, \"a\":2} ", ""},
      {"raw non-JSON", "<html>oops</html>", "raw", "<html>oops</html>", ""},
      {"json empty", "", "json", "", ""},
      {"table empty", "", "table", "", ""},
      {"json non-JSON", "Bad Gateway\n", "json", "Bad Gateway\n", ""},
      {"table non-JSON", "plain text", "table", "plain text", ""},
      {"json trailing text", "{} {}", "json", "{} {}", ""},
      {"json out of range", "[1e400]", "json", "[1e400]", ""},
      {"json sorts and escapes", "{\"b\":1,\"a\":\"<b>\"}", "json",
       "{\n  \"a\": \"\\u003cb\\u003e\",\n  \"b\": 1\n}\n", ""},
      {"json numbers", "[1.0, 2.50, 1e3, -0, 12345678901234567890]", "json",
       "[\n  1,\n  2.5,\n  1000,\n  -0,\n  12345678901234567000\n]\n", ""},
      {"json empty list", "[]", "json", "[]\n", ""},
      {"json invalid UTF-8", "\"a\xFF\"", "json", "\"a\xEF\xBF\xBD\"\n", ""},
      {"table no results", " [ ] ", "table", "", "No results.\n"},
      {"misspelt mode is table", "[]", "jsno", "", "No results.\n"},
      {"empty mode is table", "{\"a\":1}", "", "a  1\n", ""},
      {"table array of strings", "[\"a\",\"b\"]", "table", "[\n  \"a\",\n  \"b\"\n]\n", ""},
      {"table top-level null", "null", "table", "null\n", ""},
      {"table top-level string", "\"<x>\"", "table", "\"\\u003cx\\u003e\"\n", ""},
      {"table top-level number", "1e3", "table", "1000\n", ""},
      {"table empty object", "{}", "table", "", ""},
      {"array table", R"([{"id":"a1","name":"Welcome","created_at":"2024-01-01"},{"id":"b22","name":"x"}])",
       "table",
       "id   name     created_at\n"
       "---  -------  ----------\n"
       "a1   Welcome  2024-01-01\n"
       "b22  x                  \n",
       ""},
      {"list envelope as object listing", R"({"object":"list","has_more":false,"data":[{"id":"x"}]})",
       "table",
       "data      [{\"id\":\"x\"}]\n"
       "has_more  false\n"
       "object    list\n",
       ""},
      {"columns from the first element only; other elements skipped", R"([{"a":1},2,"x",{"a":3,"b":4},null])",
       "table", "a\n-\n1\n3\n", ""},
      {"missing and null cells are empty", R"([{"a":null,"b":true},{"b":false}])", "table",
       "a  b    \n-  -----\n   true \n   false\n", ""},
      {"long cell and long key are cut at 40 bytes", "[{\"" + k45 + "\":\"" + a41 + "\"}]", "table",
       std::string(37, 'k') + "...\n" + std::string(40, '-') + "\n" + std::string(37, 'a') + "...\n", ""},
      {"cell of exactly 40 bytes is kept", "[{\"k\":\"" + std::string(40, 'b') + "\"}]", "table",
       "k" + std::string(39, ' ') + "\n" + std::string(40, '-') + "\n" + std::string(40, 'b') + "\n", ""},
      {"cut inside a character counts its bytes as characters",
       "[{\"k\":\"" + std::string(36, 'a') + "\xC3\xA9xyz\"},{\"k\":\"\xC3\xA9\"}]", "table",
       "k" + std::string(39, ' ') + "\n" + std::string(40, '-') + "\n" + std::string(36, 'a') + "\xC3...\n" +
           "\xC3\xA9" + std::string(39, ' ') + "\n",
       ""},
      {"cell forms", R"([{"v":1.5},{"v":2},{"v":{"z":1,"a":[1,"<"]}},{"v":0.00001}])", "table",
       "v                       \n"
       "------------------------\n"
       "1.5                     \n"
       "2                       \n"
       "{\"a\":[1,\"\\u003c\"],\"z\":1}\n"
       "1e-05                   \n",
       ""},
      {"newline in a cell breaks the line", R"([{"a":"x\ny","b":"z"}])", "table", "a    b\n---  -\nx\ny  z\n",
       ""},
      {"column order by weight, then bytes",
       R"([{"Description":"d","title":"t","ID":"1","name":"n","zeta":"z","Alpha":"a","Body":"b"}])", "table",
       "ID  name  title  Alpha  zeta  Body  Description\n"
       "--  ----  -----  -----  ----  ----  -----------\n"
       "1   n     t      a      z     b     d          \n",
       ""},
      {"object listing pads keys in characters to the widest key in bytes",
       "{\"h\xC3\xA9llo\":1,\"a\":\"x\"}", "table", "a       x\nh\xC3\xA9llo   1\n", ""},
      {"object listing does not cut values", "{\"k\":\"" + a41 + "\"}", "table", "k  " + a41 + "\n", ""},
      {"rows find their columns wherever their members are; the last of equal keys wins",
       R"([{"id":"1","name":"a"},{"name":"bb","id":"2","extra":1},{"id":"3","id":"4"}])", "table",
       "id  name\n--  ----\n1   a   \n2   bb  \n4       \n", ""},
      {"an escaped key is the same key", R"([{"\u0069d":"x","id":"y"}])", "table", "id\n--\ny \n", ""},
      {"container cells are cut like any other",
       "[{\"v\":[\"" + std::string(36, 'x') + "\"]},{\"v\":[\"" + std::string(37, 'x') + "\"]},{\"v\":[" +
           "1111111111,2222222222,3333333333,4444444444,5555555555]}]",
       "table",
       "v" + std::string(39, ' ') + "\n" + std::string(40, '-') + "\n[\"" + std::string(36, 'x') +
           "\"]\n[\"" + std::string(35, 'x') + "...\n[1111111111,2222222222,3333333333,444...\n",
       ""},
      {"object listing keeps the last of equal keys", R"({"b":1,"b":2,"\u0061":[1]})", "table",
       "a  [1]\nb  2\n", ""},
  };
  for (const auto& c : cases) {
    // New streams for each case, as the comparisons take their whole contents.
    std::ostringstream out, err;
    EXPECT_TRUE(Print(c.body, c.mode, out, err).ok()) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

// Cells differ from the JSON form: negative zero loses its sign, and a fraction switches to an
// exponent sooner, between 123456.5 and 1234567.5.
TEST(FormatNumberTest, Numbers) {
  // Whole numbers print all their digits while they fit a signed 64-bit integer: -2^63 still does,
  // 2^63 is the first that does not and takes an exponent.
  const std::pair<double, std::string> cases[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {1e18, "1000000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {1e19, "1e+19"},
      {0.5, "0.5"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-1.5e-300, "-1.5e-300"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatNumber(d), text) << text;
  EXPECT_EQ(FormatNumber(-42), "-42");
}

// The cell form of every number in the shared fixture, derived there
// independently from an ECMAScript engine's shortest digits.
TEST(FormatNumberTest, MatchesFixture) {
  // KESTRO_SOURCE_DIR must be a string literal, as the path is joined to it by literal
  // concatenation.
  std::ifstream in(KESTRO_SOURCE_DIR "/src/json/testdata/numbers.txt");
  // Without this stop, a file that cannot be opened would run the loop zero times and the test
  // would pass with nothing checked.
  ASSERT_TRUE(in) << "missing fixture";
  std::string bits, text, cell;
  // `text`, the JSON form, is read only to get past it to `cell`. Each line must hold exactly
  // three fields without spaces, or the later ones shift.
  while (in >> bits >> text >> cell) {
    // Going through the bit pattern gives the exact double without relying on decimal parsing:
    // 3ff0000000000000 is 1.0. bit_cast needs both types to have the same size, hence the
    // fixed-width integer.
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(bits, nullptr, 16)));
    EXPECT_EQ(FormatNumber(d), cell) << bits;
  }
}

// The columns of an array table, in the order the user sees them: identifiers first, then names
// and titles, long texts last, byte order within each; the names match in any letter case.
TEST(PrintTest, ColumnOrder) {
  const struct {
    std::vector<std::string> keys, columns;
  } cases[] = {
      {{"content", "zeta", "name", "id", "alpha"}, {"id", "name", "alpha", "zeta", "content"}},
      {{"Title", "NAME", "Id", "CONTENT", "Body"}, {"Id", "NAME", "Title", "Body", "CONTENT"}},
      {{"description", "ids", "names", "B", "a"}, {"B", "a", "ids", "names", "description"}},
      {{"x",
        "\xC4\xB0"
        "D"},
       {"\xC4\xB0"
        "D",
        "x"}},  // capital I with dot above lower-cases to i
  };
  for (const auto& c : cases) {
    std::string body = "[{";
    // The body starts as the two bytes "[{", so a longer one already has a member and needs a
    // comma. Keys go in unescaped and must not contain quotes, backslashes or controls.
    for (const std::string& k : c.keys) body += (body.size() > 2 ? ",\"" : "\"") + k + "\":1";
    body += "}]";
    std::ostringstream out, err;
    ASSERT_TRUE(Print(body, "table", out, err).ok());
    // The header is the first line; the rule and the row of ones below it are left out.
    std::istringstream header(out.str().substr(0, out.str().find('\n')));
    std::vector<std::string> columns;
    // Splitting at whitespace drops the padding, which works only while no key contains a space or
    // is long enough to be cut.
    for (std::string column; header >> column;) columns.push_back(column);
    EXPECT_EQ(columns, c.columns) << body;
  }
}

}  // namespace
}  // namespace kestro::output

namespace kestro::output {
namespace {

// Controls become visible text, except line feed and tab. U+0080 to U+009F are escaped when
// encoded as UTF-8, and U+00A0, just past them, stays. A lone C1 byte is shown as \x9b, since it
// is no character, while a lone \xff passes unchanged.
TEST(TerminalSafeTest, ShowsControlsInertly) {
  const struct {
    const char* name;
    // std::string rather than a C string, as one input contains a NUL and needs its length of 6
    // given.
    std::string in, out;
  } cases[] = {
      {"plain text and UTF-8 unchanged", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line feed and tab stay", "a\tb\nc", "a\tb\nc"},
      {"window title", "\x1b]0;t\x07", "\\u001b]0;t\\u0007"},
      {"carriage return, NUL and DEL", std::string("a\rb\0c\x7f", 6), "a\\u000db\\u0000c\\u007f"},
      {"C1 as UTF-8",
       "\xc2\x9b"
       "2J\xc2\x80\xc2\x9f\xc2\xa0",
       "\\u009b2J\\u0080\\u009f\xc2\xa0"},
      {"lone 8-bit C1 byte",
       "\x9b"
       "2J \xff",
       "\\x9b2J \xff"},
      {"unfinished sequence at the end", "a\xc2", "a\xc2"},
      {"bidirectional and zero-width characters",
       "a\xe2\x80\xae"
       "b\xd8\x9c"
       "c\xe1\xa0\x8e"
       "d\xef\xbb\xbf",
       "a\\u202eb\\u061cc\\u180ed\\ufeff"},
  };
  for (const auto& c : cases) {
    // Starts empty for each case because the function appends.
    std::string out;
    // The result counts input bytes consumed, not bytes written. An unfinished sequence at the end
    // is consumed too: "a\xc2" gives 2.
    EXPECT_EQ(AppendTerminalSafe(out, c.in), c.in.size()) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(TerminalSafeTest, StreamSeesCharactersSplitAcrossWrites) {
  // Declared outside the block so that it outlives the stream writing to it, and can be checked
  // again once that stream is gone.
  std::ostringstream target;
  {
    TerminalSafeStream s(target);
    s << "x\xc2";
    s.flush();  // the half character waits
    EXPECT_EQ(target.str(), "x");
    // The second half completes U+009B, which must come out as one escape rather than as two stray
    // bytes. The literal is split so that the "1" does not join the hex escape.
    s << "\x9b"
         "1m";
    EXPECT_EQ(&Unfiltered(s), &target);  // flushes what came before
    // Written past the filter, so the carriage return arrives raw. It must land after the escaped
    // text, which holds only if Unfiltered pushed that out first.
    Unfiltered(s) << "\r";
  }
  EXPECT_EQ(target.str(), "x\\u009b1m\r");
  // A stream that filters nothing is returned itself. Print tells a terminal by this: it compares
  // the two addresses.
  EXPECT_EQ(&Unfiltered(target), &target);
}

}  // namespace
}  // namespace kestro::output
