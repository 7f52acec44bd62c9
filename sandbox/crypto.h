// The sandbox's few cryptographic needs: random identifiers and secrets, the release file's
// digest, webhook signatures and base64. OpenSSL's libcrypto on Linux; on Windows, where the
// program may import only the system's own libraries, the system's CNG (bcrypt.dll) and a base64
// decoder that decodes exactly as libcrypto's does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::sandbox {

// `n` bytes from the system's cryptographic random source. Identifiers and secrets must never
// be guessable, so a source that fails ends the program.
std::string RandomBytes(size_t n);
// The 32-byte SHA-256 digest.
std::string Sha256(std::string_view bytes);
// The 32-byte HMAC-SHA256 of `message` under `key`.
std::string HmacSha256(std::string_view key, std::string_view message);
// Standard base64 (RFC 4648 alphabet, padded).
std::string EncodeBase64(std::string_view bytes);
// Decodes groups of four base64 characters, blanks before them and line ends after them ignored;
// '=' counts as zero bits, so each group gives three bytes and the caller drops those of the
// padding. Nothing when the length is not a whole number of groups or a character is not base64.
std::optional<std::string> DecodeBase64Groups(std::string_view text);

}  // namespace kestro::sandbox
