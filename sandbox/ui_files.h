// The inbox page's files, compiled into kestro-sandbox from sandbox/ui by ui/embed.cmake, so that
// the page works offline and needs no file beside the program.
#pragma once

#include <span>
#include <string_view>

namespace kestro::sandbox {

struct UiFile {
  std::string_view name;  // "index.html", "app.js"
  std::string_view bytes;
};

std::span<const UiFile> UiFiles();

}  // namespace kestro::sandbox
