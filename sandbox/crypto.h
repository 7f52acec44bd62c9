// The sandbox's few cryptographic needs: random identifiers and secrets, the release file's
// digest, webhook signatures. OpenSSL's libcrypto on Linux; on Windows, where the program may
// import only the system's own libraries, the system's CNG (bcrypt.dll). Base64 is the programs'
// own (base64.h), the same on both.
#pragma once

#include <cstddef>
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

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);

}  // namespace kestro::sandbox
