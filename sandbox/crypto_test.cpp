// The sandbox's cryptography comes from libcrypto on Linux and from the system and code of our own
// on Windows: both builds must give the same bytes, so the same vectors run on each.
#include "crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base64.h"

namespace kestro::sandbox::crypto_test {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

TEST(SandboxCrypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string key, message, mac;
  } cases[] = {
      // RFC 4231, test cases 2 and 6 (a key longer than the hash's block is hashed first).
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, c.message)), c.mac) << c.message;
}

TEST(SandboxCrypto, Base64EncodesWithPadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const Case& c : cases) EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
}

// Attachments and signing secrets come from clients: the decoder takes exactly what the encoder
// writes and refuses the rest, rather than decode a stray '=' or line break into bytes.
TEST(SandboxCrypto, Base64DecodesOnlyWhatTheEncoderWrites) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYg==", "foob"},
      {"//4A", std::string("\xff\xfe\0", 3)},
      {"+/+/", "\xfb\xff\xbf"},
      {"=", std::nullopt},
      {"==", std::nullopt},
      {"====", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm=v", std::nullopt},  // padding only at the end
      {"Zg==Zg==", std::nullopt},
      {"Zh==", std::nullopt},  // bits the padding leaves over must be zero
      {"Zm9=", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm9v\r\n", std::nullopt},
      {"Zm9v\nZm9v", std::nullopt},
      {"Zm9!", std::nullopt},
      {"Zm_v", std::nullopt},  // the URL-safe alphabet is another encoding
      {"Zm-v", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
      {"Zm9\xc3", std::nullopt},
      {"not base64 at all!", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
    // Keys and signatures refuse the empty text too, and nothing else besides.
    EXPECT_EQ(DecodeBase64(c.text, Base64Empty::kRefused), c.text.empty() ? std::nullopt : c.bytes) << c.text;
  }
  for (const char* bytes : {"", "a", "ab", "abc", "\x00\xff\x80\x7f"})
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << bytes;
}

TEST(SandboxCrypto, RandomBytesDiffer) {
  std::string a = RandomBytes(16), b = RandomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestro::sandbox::crypto_test
