#include "json/doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "json/json.h"

namespace kestro::json::doc_test {
namespace {

// The document path must agree with the tree of values on everything: whether
// a text is JSON, the message when it is not, and every byte written.
void ExpectSameAsValue(const std::string& text) {
  Value v;
  Doc d;
  const Status vs = Read(text, v);
  const Status ds = Read(text, d);
  ASSERT_EQ(ds.ok(), vs.ok()) << text;
  if (!vs.ok()) {
    EXPECT_EQ(ds.message(), vs.message()) << text;
    return;
  }
  std::ostringstream indented, compact;
  WriteIndented(d, 0, indented);
  WriteCompact(d, 0, compact);
  EXPECT_EQ(compact.str(), Write(v)) << text;
  Value back;
  ASSERT_TRUE(Read(indented.str(), back).ok()) << text;
  EXPECT_EQ(Write(back), compact.str()) << text;
  std::string appended = "x";
  EXPECT_TRUE(AppendCompact(d, 0, appended, compact.str().size()));
  EXPECT_EQ(appended, "x" + compact.str());
}

TEST(DocTest, AgreesWithValues) {
  const std::string cases[] = {
      "",
      " 1 ",
      "\xEF\xBB\xBF{}",
      R"({"b":1,"a":2,"a":{"x":[]},"c":{"k":1,"k":[2]}})",
      R"([{"\u0061":1,"a":2},{"a":3,"\u0061":4}])",  // equal keys, one of them escaped
      R"(["\"\\\/\b\f\n\r\t\u0041\u00e9","\ud83d\ude00","\ud800","\udc00x","<&>\u2028"])",
      "[\"a\xFF"
      "b\",\"\xE2\x82\",\"\xC3\xA9\",\"\xED\xA0\x80\"]",
      "{\"k\xFF\":1,\"k\xEF\xBF\xBD\":2}",  // an invalid key byte becomes the same key as U+FFFD
      "[1.0,2.50,1e3,-0,12345678901234567890,1e-400,-1e-400,5e-324,1.7976931348623157e308]",
      "[[],{},[[]],{\"\":{}},null,true,false]",
      "[1e400]",
      "{\"a\":1,}",
      "[1 2]",
      "\"abc",
      "{} x",
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const auto& text : cases) ExpectSameAsValue(text);
}

TEST(DocTest, LargeDocumentsSpanBlocks) {
  // More nodes than one block holds, decoded strings that fill arena blocks or
  // are larger than one, and a string too long for a node's length field.
  std::string text = "[";
  for (int i = 0; i < 40000; ++i) text += std::to_string(i) + ",\"s\\n" + std::string(i % 100, 'y') + "\",";
  text += "\"" + std::string((1 << 20) + 1, 'x') + "\\t\",{\"" + std::string((1 << 20) - 2, 'k') +
          "\\u0041\":true},";
  text += "\"" + std::string(1 << 24, 'z') + "\"]";
  ExpectSameAsValue(text);
}

TEST(DocTest, SortedMembersKeepsTheLastOfEqualKeys) {
  Doc d;
  ASSERT_TRUE(Read(R"({"b":1,"a":2,"b":3,"a":4,"c":5})", d).ok());
  std::vector<Doc::Index> keys;
  d.SortedMembers(0, keys);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(d.string(keys[0]), "a");
  EXPECT_EQ(d.number(keys[0] + 1), 4);
  EXPECT_EQ(d.number(keys[1] + 1), 3);
  EXPECT_EQ(d.number(keys[2] + 1), 5);
}

TEST(DocTest, AppendCompactStopsPastTheLimit) {
  Doc d;
  const std::string text = R"({"list":[1,2,3,{"deep":"a long string value"}],"z":null})";
  ASSERT_TRUE(Read(text, d).ok());
  for (std::size_t limit = 0; limit < text.size() + 2; ++limit) {
    std::string out;
    const bool whole = AppendCompact(d, 0, out, limit);
    EXPECT_EQ(whole, text.size() <= limit) << limit;
    if (whole) {
      EXPECT_EQ(out, text);
    } else {
      EXPECT_GT(out.size(), limit);
      EXPECT_EQ(out, text.substr(0, out.size())) << limit;
    }
  }
}

// Random texts, well-formed and broken, with the parts where the two paths
// differ in their work: keys in any order and repeated, escapes, bytes that
// are not UTF-8, numbers near the limits.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string Text() {
    std::string s;
    Value(s, 0);
    if (Pick(4) == 0) Mutate(s);
    return s;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void String(std::string& s) {
    static const char* const pieces[] = {
        "a",       "b",        "id",   "\\u0061",      "\\n", "\\\"", "\\ud83d\\ude00",
        "\\ud800", "\xC3\xA9", "\xFF", "\xE2\x80\xA8", "<",   "&",    " ",
        "\\/",     "\x7F"};
    s += '"';
    for (int n = Pick(4); n > 0; --n) s += pieces[Pick(16)];
    s += '"';
  }

  void Value(std::string& s, int depth) {
    static const char* const scalars[] = {"0",    "-0",    "1.5",   "1e3",    "-12345678901234567890",
                                          "true", "false", "null",  "1e-400", "0.1",
                                          "2e21", "1e-7",  "123e-2"};
    const int k = depth > 5 ? Pick(3) + 2 : Pick(5);
    if (k == 0 || k == 1) {
      const bool object = k == 0;
      s += object ? '{' : '[';
      for (int n = Pick(5), i = 0; i < n; ++i) {
        if (i > 0) s += ',';
        if (object) {
          String(s);
          s += ':';
        }
        Value(s, depth + 1);
      }
      s += object ? '}' : ']';
    } else if (k == 2) {
      String(s);
    } else {
      s += scalars[Pick(13)];
    }
  }

  void Mutate(std::string& s) {
    if (s.empty()) return;
    const std::size_t at = rng_() % s.size();
    switch (Pick(3)) {
      case 0:
        s.resize(at);
        break;
      case 1:
        s[at] = ",:[]{}\"\\x 1"[Pick(11)];
        break;
      default:
        s.insert(at, 1, "[{,\"1"[Pick(5)]);
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(DocTest, AgreesWithValuesOnRandomTexts) {
  Generator gen(20240601);
  for (int i = 0; i < 3000; ++i) ExpectSameAsValue(gen.Text());
}

}  // namespace
}  // namespace kestro::json::doc_test
