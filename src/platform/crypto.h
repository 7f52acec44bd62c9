// Hashes and signature checks, from libgcrypt on every system. The library is loaded and set
// up on the first call, so that only a run that checks a download pays for it.
#pragma once

#include <string>
#include <string_view>

namespace kestro::platform {

// Why the library cannot be used on this system (not installed, too old); empty when it can.
std::string CryptoUnavailable();
// The SHA-256 digest of the bytes, 32 bytes; empty if the library cannot be set up.
std::string Sha256(std::string_view data);
// The BLAKE2b-512 digest of the bytes, 64 bytes; empty if the library cannot be set up.
std::string Blake2b512(std::string_view data);
// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` by
// `publicKey` (32 bytes). Any malformed input is simply not valid.
bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kestro::platform
