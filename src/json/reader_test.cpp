/*
 * Feeds JSON texts to Read and checks what comes out. Accepted texts are judged by passing the
 * resulting Value to Write, so those rows depend on the writer's key order, escapes and number
 * form as well as on the reader. Rejected texts are judged by the exact message of the returned
 * Status. Separate tests cover the number type held in the Value, which Write cannot show, and the
 * nesting limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"

namespace kestro::json::reader_test {
namespace {

struct Conversion {
  std::string in;
  std::string compact;  // Write of what was read
};

TEST(ReadTest, Converts) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The number rows pin rounding to double: -9007199254740993 lies midway between two doubles and
  // goes to the even one, ending in 992. In the object row with "a" twice, the later value
  // replaces 2, and "a" comes out before "b" because members are written in byte order of their
  // keys. The literal split after \xFF keeps the b that follows from being taken as another hex
  // digit.
  const Conversion cases[] = {
      {" \t\r\n1 \n", "1"},
      {"[1,2.50,1e3,1E+2,-0,0.0]", "[1,2.5,1000,100,-0,0]"},
      {"12345678901234567890", "12345678901234567000"},
      {"123456789012345", "123456789012345"},
      {"-9007199254740993", "-9007199254740992"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"{\"b\":1,\"a\":2,\"a\":{\"x\":[]}}", "{\"a\":{\"x\":[]},\"b\":1}"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", R"("\"\\/\b\f\n\r\tA)"
                                            "\xC3\xA9\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800")", "\"" + fffd + "\""},
      {R"("\udc00x")", "\"" + fffd + "x\""},
      {R"("\ud800\u0041")", "\"" + fffd + "A\""},
      {R"("\ud800\ud800\udc00")", "\"" + fffd + "\xF0\x90\x80\x80\""},
      {"\"a\xFF"
       "b\"",
       "\"a" + fffd + "b\""},
      {"\"\xE2\x82\"", "\"" + fffd + fffd + "\""},                        // cut-short sequence: one per byte
      {"\"\xC0\xAF\"", "\"" + fffd + fffd + "\""},                        // overlong
      {"\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},             // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\"\xF4\x8F\xBF\xBF\x7F\"", "\"\xF4\x8F\xBF\xBF\x7F\""},
  };
  for (const auto& c : cases) {
    Value v;
    const Status st = Read(c.in, v);
    // ASSERT leaves the test at the first text that fails to read, so the rows after it do not
    // run.
    ASSERT_TRUE(st.ok()) << c.in << ": " << st.message();
    EXPECT_EQ(Write(v), c.compact) << c.in;
  }
}

TEST(ReadTest, HoldsEveryNumberAsDouble) {
  Value v;
  ASSERT_TRUE(Read("[5,-5,18446744073709551615]", v).ok());
  // Write turns integer values into doubles before printing, so its output would hide an integer
  // here; the stored type has to be asked for.
  for (const auto& n : v) EXPECT_TRUE(n.is_number_float()) << n;
  // 2^64 - 1 has no exact double and rounds up to 2^64, hence a last digit of 6 instead of 5.
  EXPECT_EQ(v[2].get<double>(), 18446744073709551616.0);
}

struct Fault {
  std::string in;
  // Offsets count bytes from zero and point at the offending byte, except that a number out of
  // range is reported at its start: 4 in "[0, -1.8e308]". Running out of input carries no offset.
  std::string message;
};

TEST(ReadTest, DescribesFaults) {
  const Fault cases[] = {
      {"", "unexpected end of input"},
      {" \n ", "unexpected end of input"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at offset 0"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"<html>", "invalid character '<' looking for beginning of value at offset 0"},
      {"\xC3\xA9", "invalid byte 0xc3 looking for beginning of value at offset 0"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object member at offset 7"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{1:2}", "invalid character '1' looking for object key at offset 1"},
      {"{\"a\":1,}", "invalid character '}' looking for object key at offset 7"},
      {"[", "unexpected end of input"},
      {"{\"a\":", "unexpected end of input"},
      {"tru", "unexpected end of input"},
      {"trUe", "invalid character 'U' in literal at offset 2"},
      {"-", "unexpected end of input"},
      {"-x", "invalid character 'x' in number at offset 1"},
      {"1.", "unexpected end of input"},
      {"1.e5", "invalid character 'e' after decimal point in number at offset 2"},
      {"1e+", "unexpected end of input"},
      {"1ex", "invalid character 'x' in exponent of number at offset 2"},
      {"1e400", "number out of range at offset 0"},
      {"[0, -1.8e308]", "number out of range at offset 4"},
      {"\"abc", "unexpected end of input"},
      {"\"a\nb\"", "invalid character '\\n' in string at offset 2"},
      {"\"a\x01\"", "invalid character '\\x01' in string at offset 2"},
      {"\"\\q\"", "invalid character 'q' in string escape at offset 2"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u escape at offset 5"},
      {"\"\\ud800\\u12\"", "invalid character '\"' in \\u escape at offset 11"},
  };
  for (const auto& c : cases) {
    Value v;
    const Status st = Read(c.in, v);
    EXPECT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.message(), c.message) << c.in;
  }
}

TEST(ReadTest, LimitsNesting) {
  const auto nested = [](int depth) {
    std::string s;
    // Even levels are arrays and odd ones objects, so depth 3 gives [{"k":[0]}]; the closing loop
    // counts down to pair them up.
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += "0";
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  Value v;
  ASSERT_TRUE(Read(nested(kMaxDepth), v).ok());
  EXPECT_EQ(Write(v), nested(kMaxDepth));
  const Status st = Read(nested(kMaxDepth + 1), v);
  // The error falls on the bracket that opens level 10001: the 5000 arrays before it take 1 byte
  // each and the 5000 objects 5 bytes each, 30000 in all.
  EXPECT_EQ(st.message(), "exceeded maximum nesting depth of 10000 at offset 30000");
  // Far deeper input fails the same way instead of exhausting anything.
  EXPECT_FALSE(Read(std::string(1000000, '['), v).ok());
}

}  // namespace
}  // namespace kestro::json::reader_test
