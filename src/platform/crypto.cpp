// libgcrypt behind three plain functions. Linked statically on both systems, so
// the program still needs no library beside the system's.
#include "platform/crypto.h"

#include <gcrypt.h>

#include <memory>

namespace kestro::platform {

namespace {

// The library's documented start: check the version (which also initialises it),
// and say that no secret memory is needed, since we only ever verify.
bool Ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

std::string Digest(int algorithm, std::string_view data) {
  if (!Ready()) return "";
  std::string out(gcry_md_get_algo_dlen(algorithm), '\0');
  gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
  return out;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

Sexp Build(const char* format, std::string_view a, std::string_view b) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                      b.data()) != 0)
    return nullptr;
  return Sexp(s);
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(GCRY_MD_SHA256, data); }

std::string Blake2b512(std::string_view data) { return Digest(GCRY_MD_BLAKE2B_512, data); }

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64 || !Ready()) return false;
  Sexp key = Build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", publicKey, "");
  Sexp sig = Build("(sig-val (eddsa (r %b) (s %b)))", signature.substr(0, 32), signature.substr(32));
  // PureEdDSA: the message itself, hashed inside the signature scheme with SHA-512.
  gcry_sexp_t data = nullptr;
  if (gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  Sexp held(data);
  if (!key || !sig) return false;
  return gcry_pk_verify(sig.get(), held.get(), key.get()) == 0;
}

}  // namespace kestro::platform
