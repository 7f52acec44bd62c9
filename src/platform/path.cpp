// Path handling that is the same on every system once the separator is known.
#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/platform.h"

namespace kestro::platform {

std::string CleanPath(std::string_view in) {
  const char sep = PathSeparator();
  std::string volume;
  std::string whole(in);
  std::string_view path = whole;
  if (sep == '\\') {
    std::replace(whole.begin(), whole.end(), '/', '\\');
    path = whole;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
      volume = path.substr(0, 2);
    } else if (path.starts_with("\\\\")) {
      size_t server = path.find(sep, 2);
      // The second search ends the volume after the share: "\\server\share\x" gives
      // "\\server\share". With no further separator the whole path is the volume.
      volume = path.substr(0, server == std::string_view::npos ? server : path.find(sep, server + 1));
    }
    path.remove_prefix(volume.size());
  }
  // Tested after the volume is cut off, so "C:\foo" is rooted and "C:foo" stays relative to its
  // drive.
  const bool rooted = !path.empty() && path[0] == sep;
  // These views point into `whole`, which must not change from here on.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find(sep, i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be folded by the next one: "a/../../b" drops "a", keeps the second ".."
      // and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Nothing lies above the root, so "/../a" becomes "/a".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return volume.empty() ? "." : volume;
  return volume + out;
}

}  // namespace kestro::platform
