// The sandbox's few cryptographic needs: random identifiers and secrets, the release file's
// digest, webhook signatures and base64. OpenSSL's libcrypto on Linux; on Windows, where the
// program may import only the system's own libraries, the system's CNG (bcrypt.dll) and a base64
// decoder of our own. Both decode only what one shared check has found to be base64.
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
// The bytes of standard base64 as EncodeBase64 writes it: the RFC 4648 alphabet, whole groups of
// four, one or two '=' only at the end, the bits the padding leaves over zero, no blanks or line
// ends. Nothing for any other text: what is not base64 is refused, never decoded into garbage.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace kestro::sandbox
