// Strict base64, the one encoder and decoder of the programs: release keys and signatures,
// webhook secrets and signatures, attachments, SMTP authentication. Only what the encoder writes
// is taken, so that two texts never decode alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// The 6-bit value of a base64 character; -1 for any other byte, '=' included.
constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64: the RFC 4648 alphabet, padded with '=', no line ends.
inline std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Whether the empty text, the encoding of no bytes, is taken: a key or a signature of no bytes
// would sign with nothing.
enum class Base64Empty { kTaken, kRefused };

// The bytes of standard base64: the RFC 4648 alphabet, whole groups of four, one or two '=' only
// at the end, the bits the padding leaves over zero, no blanks or line ends. Nothing for any other
// text. The empty text is the empty string unless `empty` refuses it.
inline std::optional<std::string> DecodeBase64(std::string_view text,
                                               Base64Empty empty = Base64Empty::kTaken) {
  if (text.size() % 4 != 0 || (text.empty() && empty == Base64Empty::kRefused)) return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace kestro
