#pragma once

namespace kestro::version {
// The build's version: "1.0.0" for a release, "dev" for a development build.
extern const char* const Version;
}  // namespace kestro::version
