// Release signatures in the minisign format: Ed25519 by the release key over the
// BLAKE2b-512 digest of the file ("ED", the form minisign makes by default) or
// over the file itself ("Ed", its older form), and a second signature over the
// first one and the trusted comment, which says what release the file is.
#include <array>
#include <sstream>
#include <vector>

#include "base64.h"
#include "platform/crypto.h"
#include "updater/interface.h"

namespace kestro::updater {

namespace {

constexpr size_t kKeyIdLen = 8;
constexpr size_t kPublicKeyLen = 32;
constexpr size_t kSignatureLen = 64;

// The lines of a text file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool HasWord(std::string_view text, std::string_view word) {
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

Result<MinisignKey> ParsePublicKey(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  auto raw = DecodeBase64(text, Base64Empty::kRefused);
  if (!raw || raw->size() != 2 + kKeyIdLen + kPublicKeyLen || raw->substr(0, 2) != "Ed")
    return Result<MinisignKey>::Fail("malformed release public key");
  return MinisignKey{raw->substr(2, kKeyIdLen), raw->substr(2 + kKeyIdLen)};
}

Result<MinisignSignature> ParseSignature(std::string_view text) {
  auto malformed = [] { return Result<MinisignSignature>::Fail("malformed signature file"); };
  std::vector<std::string_view> l = lines(text);
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines; a final line end may add an empty fifth.
  if (l.size() < 4 || l.size() > 5 || (l.size() == 5 && !l[4].empty())) return malformed();
  if (!l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) return malformed();
  auto sig = DecodeBase64(l[1], Base64Empty::kRefused);
  auto global = DecodeBase64(l[3], Base64Empty::kRefused);
  if (!sig || sig->size() != 2 + kKeyIdLen + kSignatureLen || !global || global->size() != kSignatureLen)
    return malformed();
  MinisignSignature out;
  out.algorithm = sig->substr(0, 2);
  if (out.algorithm != "ED" && out.algorithm != "Ed")
    return Result<MinisignSignature>::Fail("unsupported signature algorithm");
  out.keyId = sig->substr(2, kKeyIdLen);
  out.signature = sig->substr(2 + kKeyIdLen);
  out.trustedComment = std::string(l[2].substr(kTrusted.size()));
  out.globalSignature = *global;
  return out;
}

Status VerifySignature(std::string_view publicKey, std::string_view data, std::string_view signatureFile,
                       std::string_view fileName, std::string_view version) {
  auto key = ParsePublicKey(publicKey);
  if (!key) return key.status();
  auto sig = ParseSignature(signatureFile);
  if (!sig) return sig.status();
  if (sig->keyId != key->id) return Status::Fail("signed by another key");
  std::string message = sig->algorithm == "ED" ? platform::Blake2b512(data) : std::string(data);
  if (message.empty() && !data.empty()) return Status::Fail("cannot compute the file's digest");
  if (!platform::VerifyEd25519(key->key, message, sig->signature))
    return Status::Fail("signature does not match the file");
  if (!platform::VerifyEd25519(key->key, sig->signature + sig->trustedComment, sig->globalSignature))
    return Status::Fail("trusted comment is not signed by the release key");
  // A signed file of another platform or an older release must not pass for this one.
  const std::string fileWord = "file:" + std::string(fileName);
  const std::string versionWord = "version:" + std::string(version);
  if (!HasWord(sig->trustedComment, fileWord) || !HasWord(sig->trustedComment, versionWord))
    return Status::Fail("signature is for another release: trusted comment \"" + sig->trustedComment +
                        "\", expected " + fileWord + " " + versionWord);
  return Status::Ok();
}

}  // namespace kestro::updater
