// Libraries opened at run time rather than linked: a start that does not need one does not pay
// for loading it. The caller keeps a table of the few functions it calls, bound once.
#pragma once

#include <string>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace kestro::platform {

// A library's table of functions once looked up, or why it cannot be used.
template <class Api>
struct Loaded {
  Api api{};
  std::string error;  // empty when ready
};

#ifndef _WIN32

// Opens the library by its versioned name, with lazy binding: of the thousands of functions a
// library and those it brings hold, a run calls a few. Null, with the loader's reason in
// `error`, when it cannot be opened.
inline void* OpenLibrary(const char* soname, std::string& error) {
  void* lib = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    error = why ? why : std::string(soname) + " not found";
  }
  return lib;
}

// Looks names up in one opened library: `bind("name", table.fn)`. The first name missing is
// kept in `error`.
class Binder {
 public:
  Binder(void* lib, std::string& error) : lib_(lib), error_(error) {}
  template <class F>
  void operator()(const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib_, name));
    if (!fn && error_.empty()) error_ = std::string("missing symbol ") + name;
  }

 private:
  void* lib_;
  std::string& error_;
};

#endif

}  // namespace kestro::platform
