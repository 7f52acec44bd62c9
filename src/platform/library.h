// Libraries opened at run time rather than linked: a start that does not need one does not pay
// for loading it. The caller keeps a table of the few functions it calls, bound once.
#pragma once
#ifndef _WIN32

#include <dlfcn.h>

#include <string>

namespace kestro::platform {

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

// Looks `name` up in `lib` into `fn`; the first missing name is kept in `error`.
template <class F>
bool Bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && error.empty()) error = std::string("missing symbol ") + name;
  return fn != nullptr;
}

}  // namespace kestro::platform

#endif
