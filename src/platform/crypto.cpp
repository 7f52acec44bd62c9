// libgcrypt behind three plain functions. Windows links it statically. Elsewhere the system's
// libgcrypt.so.20 is opened on the first call, so that only a run that checks a download pays
// for it: linked in, its algorithm tables and its error library's constructors cost every start
// some ten page faults (perf stat -e page-faults, `kestro version`).
#include "platform/crypto.h"

#include <gcrypt.h>

#include <memory>

#include "platform/library.h"

namespace kestro::platform {

namespace {

// The oldest release with every algorithm used here (BLAKE2b came in 1.8).
constexpr char kMinimumVersion[] = "1.8.0";

// The few functions we call, looked up once.
struct Gcrypt {
  decltype(&::gcry_check_version) check_version;
  decltype(&::gcry_control) control;
  decltype(&::gcry_md_get_algo_dlen) md_get_algo_dlen;
  decltype(&::gcry_md_hash_buffer) md_hash_buffer;
  decltype(&::gcry_sexp_build) sexp_build;
  decltype(&::gcry_sexp_release) sexp_release;
  decltype(&::gcry_pk_verify) pk_verify;
};

using Loaded = platform::Loaded<Gcrypt>;

// The library's documented start: check the version (which also initialises it), and say that
// no secret memory is needed, since we only ever verify.
const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    Gcrypt& a = l.api;
#ifdef _WIN32
    a = {gcry_check_version, gcry_control,      gcry_md_get_algo_dlen, gcry_md_hash_buffer,
         gcry_sexp_build,    gcry_sexp_release, gcry_pk_verify};
#else
    constexpr char kLibrary[] = "libgcrypt.so.20";
    void* lib = OpenLibrary(kLibrary, l.error);
    if (!lib) return l;
    Binder bind(lib, l.error);
    bind("gcry_check_version", a.check_version);
    bind("gcry_control", a.control);
    bind("gcry_md_get_algo_dlen", a.md_get_algo_dlen);
    bind("gcry_md_hash_buffer", a.md_hash_buffer);
    bind("gcry_sexp_build", a.sexp_build);
    bind("gcry_sexp_release", a.sexp_release);
    bind("gcry_pk_verify", a.pk_verify);
    if (!l.error.empty()) {
      l.error = std::string(kLibrary) + ": " + l.error;
      return l;
    }
#endif
    if (a.check_version(kMinimumVersion) == nullptr) {
      l.error = std::string("libgcrypt ") + kMinimumVersion + " or later is needed, this system has " +
                a.check_version(nullptr);
      return l;
    }
    a.control(GCRYCTL_DISABLE_SECMEM, 0);
    a.control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return l;
  }();
  return loaded;
}

const Gcrypt* Api() {
  const Loaded& l = Load();
  return l.error.empty() ? &l.api : nullptr;
}

std::string Digest(int algorithm, std::string_view data) {
  const Gcrypt* g = Api();
  if (!g) return "";
  std::string out(g->md_get_algo_dlen(algorithm), '\0');
  g->md_hash_buffer(algorithm, out.data(), data.data(), data.size());
  return out;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { Api()->sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// One S-expression from a format that takes its values as %b (length, bytes).
Sexp Build(const Gcrypt& g, const char* format, std::string_view a) {
  gcry_sexp_t s = nullptr;
  if (g.sexp_build(&s, nullptr, format, static_cast<int>(a.size()), a.data()) != 0) return nullptr;
  return Sexp(s);
}

Sexp Build(const Gcrypt& g, const char* format, std::string_view a, std::string_view b) {
  gcry_sexp_t s = nullptr;
  if (g.sexp_build(&s, nullptr, format, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                   b.data()) != 0)
    return nullptr;
  return Sexp(s);
}

}  // namespace

std::string CryptoUnavailable() { return Load().error; }

std::string Sha256(std::string_view data) { return Digest(GCRY_MD_SHA256, data); }

std::string Blake2b512(std::string_view data) { return Digest(GCRY_MD_BLAKE2B_512, data); }

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  const Gcrypt* g = Api();
  if (publicKey.size() != 32 || signature.size() != 64 || !g) return false;
  Sexp key = Build(*g, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", publicKey);
  Sexp sig = Build(*g, "(sig-val (eddsa (r %b) (s %b)))", signature.substr(0, 32), signature.substr(32));
  // PureEdDSA: the message itself, hashed inside the signature scheme with SHA-512.
  Sexp data = Build(*g, "(data (flags eddsa) (hash-algo sha512) (value %b))", message);
  if (!key || !sig || !data) return false;
  return g->pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace kestro::platform
