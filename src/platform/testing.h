// Fixture helpers for the unit tests that run on every system: a fresh temporary folder and
// changes to this process's environment as the program's own Getenv sees them.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.h"
#else
#include <stdlib.h>
#endif

namespace kestro::platform::testing {

// A new empty folder below the system's temporary folder, named after `prefix`; the caller
// removes it.
inline std::string MakeTempDir(const std::string& prefix) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = base / (prefix + "-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return path.string();
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// Sets the variable, or removes it when `value` is nullopt.
inline void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(Widen(name).c_str(), value ? Widen(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace kestro::platform::testing
