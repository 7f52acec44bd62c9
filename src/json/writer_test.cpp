#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "json/doc.h"
#include "json/json.h"

namespace kestro::json::writer_test {
namespace {

// The indented form, as json mode writes a body: read into a document and
// written from it to a stream.
std::string Indented(const std::string& text) {
  Doc d;
  EXPECT_TRUE(Read(text, d).ok()) << text;
  std::ostringstream out;
  WriteIndented(d, 0, out);
  return out.str();
}

TEST(QuoteTest, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"/ \x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"/ \x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not special
      {"x\xFFy\xE2\x80", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << in;
}

// Every number in the fixture, made with an ECMAScript engine, written as the
// engine writes it (negative zero aside).
TEST(WriteNumberTest, MatchesFixture) {
  std::ifstream in(KESTRO_SOURCE_DIR "/src/json/testdata/numbers.txt");
  ASSERT_TRUE(in) << "missing fixture";
  std::string bits, text, cell;
  int lines = 0;
  while (in >> bits >> text >> cell) {
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(bits, nullptr, 16)));
    EXPECT_EQ(Write(Value(d)), text) << bits;
    Value back;
    ASSERT_TRUE(Read(text, back).ok()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(d)) << text;
    ++lines;
  }
  EXPECT_GT(lines, 1000);
}

TEST(WriteNumberTest, IntegersAndNonFinite) {
  EXPECT_EQ(Write(Value(std::int64_t{9007199254740993})), "9007199254740992");
  EXPECT_EQ(Write(Value(std::uint64_t{18446744073709551615u})), "18446744073709552000");
  EXPECT_EQ(Write(Value(-7)), "-7");
  EXPECT_EQ(Write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(Write(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(WriteTest, CompactAndIndented) {
  const std::string text = R"({"b":[1,{},[],{"y":null,"x":true}],"a":"s","c":{}})";
  Value v;
  ASSERT_TRUE(Read(text, v).ok());
  EXPECT_EQ(Write(v), R"({"a":"s","b":[1,{},[],{"x":true,"y":null}],"c":{}})");
  const std::string indented =
      "{\n"
      "  \"a\": \"s\",\n"
      "  \"b\": [\n"
      "    1,\n"
      "    {},\n"
      "    [],\n"
      "    {\n"
      "      \"x\": true,\n"
      "      \"y\": null\n"
      "    }\n"
      "  ],\n"
      "  \"c\": {}\n"
      "}";
  EXPECT_EQ(Indented(text), indented);
  EXPECT_EQ(Indented("[]"), "[]");
  EXPECT_EQ(Indented("\"x\""), "\"x\"");
}

// Verbatim text goes out as given wherever the value sits, through copies and
// moves of the tree around it; other binary values have no JSON form.
TEST(WriteTest, VerbatimTextAsGiven) {
  Value inner = Value::object();
  inner["n"] = Verbatim("1.50");
  inner["a"] = Verbatim("-12.5E+2");
  Value list = Value::array();
  list.push_back(inner);
  Value v = Value::object();
  v["list"] = std::move(list);
  v["big"] = Verbatim("1e400");
  v["copy"] = inner;
  v["other"] = Value::binary({1, 2}, 7);
  EXPECT_EQ(Write(v),
            R"({"big":1e400,"copy":{"a":-12.5E+2,"n":1.50},"list":[{"a":-12.5E+2,"n":1.50}],"other":null})");
  EXPECT_EQ(Write(Value::array({Verbatim("0.0e-0"), 1})), "[0.0e-0,1]");
  EXPECT_EQ(Write(Verbatim("{\"b\":1,\"a\":2}")), "{\"b\":1,\"a\":2}");  // as given: not sorted
}

// Written to a stream in pieces, written to a string whole: the same bytes.
TEST(WriteTest, StreamMatchesStringOnLargeValues) {
  Value v = Value::array();
  for (int i = 0; i < 20000; ++i) v.push_back(Value{{"id", "item" + std::to_string(i)}, {"n", i * 0.5}});
  const std::string text = Write(v);
  Doc d;
  ASSERT_TRUE(Read(text, d).ok());
  std::ostringstream out;
  WriteCompact(d, 0, out);
  EXPECT_EQ(out.str(), text);
}

TEST(WriteTest, RoundTripIsStable) {
  const std::string text = R"({"a":[1.5,-0,1e+21,1e-7,"\u003c\u2028\"\\"],"b":{"c":null}})";
  Value v;
  ASSERT_TRUE(Read(text, v).ok());
  EXPECT_EQ(Write(v), text);
  Value again;
  ASSERT_TRUE(Read(Indented(text), again).ok());
  EXPECT_EQ(Write(again), text);
}

TEST(WriteTest, DeepNesting) {
  // Built in code, deeper than the reader allows: the writer's own stack lives
  // on the heap.
  const auto nested = [](int depth) {
    Value root = Value::array();
    Value* cur = &root;
    for (int i = 1; i < depth; ++i) {
      cur->push_back(Value::array());
      cur = &cur->back();
    }
    return root;
  };
  constexpr int kDepth = 100000;
  EXPECT_EQ(Write(nested(kDepth)), std::string(kDepth, '[') + std::string(kDepth, ']'));
  // Indentation grows with the square of the depth, so a shallower one shows
  // the form, within the depth the reader takes.
  constexpr int kShallow = 3000;
  std::string expected;
  for (int i = 0; i < kShallow - 1; ++i) expected += std::string(2 * i, ' ') + "[\n";
  expected += std::string(2 * (kShallow - 1), ' ') + "[]";
  for (int i = kShallow - 2; i >= 0; --i) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(Indented(Write(nested(kShallow))), expected);
}

}  // namespace
}  // namespace kestro::json::writer_test
