// Which versions the release server may name, and which of them the running build may move to.
// The notice shows any plain version that differs; `kestro update` moves only forward, so that a
// server without the signing key cannot bring back an older, signed release with its old faults.
#include <optional>
#include <vector>

#include "updater/interface.h"

namespace kestro::updater {

namespace {

constexpr size_t kMaxVersionLength = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool IsNumeric(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return !s.empty();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The parts of a semantic version that decide its rank: the three numbers and the pre-release
// identifiers (build metadata ranks nothing). Numbers stay digit strings, so any length compares.
struct SemVer {
  std::vector<std::string_view> core, pre;
};

std::optional<SemVer> ParseSemVer(std::string_view text) {
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(plus + 1), '.')) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!IsIdentifierChar(c)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = Split(text.substr(dash + 1), '.');
    text = text.substr(0, dash);
    for (std::string_view id : v.pre) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!IsIdentifierChar(c)) return std::nullopt;
      if (IsNumeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
  }
  v.core = Split(text, '.');
  if (v.core.size() != 3) return std::nullopt;
  for (std::string_view n : v.core) {
    if (!IsNumeric(n) || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  }
  return v;
}

// Two numbers without leading zeros, as digit strings.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool an = IsNumeric(a), bn = IsNumeric(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int Compare(const SemVer& a, const SemVer& b) {
  for (size_t i = 0; i < 3; ++i)
    if (int c = CompareNumbers(a.core[i], b.core[i]); c != 0) return c;
  // A pre-release ranks below its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = CompareIdentifiers(a.pre[i], b.pre[i]); c != 0) return c;
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace

bool IsPlainVersion(std::string_view version) {
  if (version.size() > kMaxVersionLength) return false;
  for (char c : version) {
    if (!(IsIdentifierChar(c) || c == '.' || c == '+')) return false;
  }
  return true;
}

bool IsNewerVersion(std::string_view offered, std::string_view running) {
  auto a = ParseSemVer(offered), b = ParseSemVer(running);
  return a && b && Compare(*a, *b) > 0;
}

}  // namespace kestro::updater
