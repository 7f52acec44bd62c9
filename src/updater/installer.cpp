// Who installed the running program. A copy that a package manager put in place is that
// manager's to replace: were `kestro update` to overwrite it, the package database would list
// files that no longer match, and the next upgrade or removal would trip over them.
#include <cstdint>

#include "updater/interface.h"

namespace kestro::updater {

namespace {

// The files read here are a handful of lines; anything much larger is not what we look for.
constexpr std::uint64_t kMarkerLimit = 4096;

std::string_view FirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// The Windows installer leaves "kestro.installer" holding the line "msi" beside kestro.exe.
bool InstalledByMsi(const Env& env, const std::string& program) {
  auto marker =
      env.files.readFile(platform::JoinPath(platform::DirName(program), "kestro.installer"), kMarkerLimit);
  return marker && FirstLine(*marker) == "msi";
}

#ifndef _WIN32
constexpr std::uint64_t kDpkgListLimit = 1 << 20;

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// dpkg keeps the paths of the package's files in <admin dir>/info/kestro.list, one a line. A
// listed path may reach the program through a linked folder (/bin on a merged-/usr system).
bool InstalledByDpkg(const Env& env, const std::string& program) {
  std::string adminDir = env.variable("DPKG_ADMINDIR").value_or("");
  if (adminDir.empty()) adminDir = "/var/lib/dpkg";
  auto list = env.files.readFile(adminDir + "/info/kestro.list", kDpkgListLimit);
  if (!list) return false;
  const std::string_view name = BaseName(program);
  std::string_view rest = *list;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line == program) return true;
    if (BaseName(line) != name) continue;
    auto real = env.files.realPath(std::string(line));
    if (real && *real == program) return true;
  }
  return false;
}
#endif

}  // namespace

Status RefuseManagedInstall(const Env& env) {
  auto executable = env.files.executablePath();
  if (!executable) return Status::Ok();  // the update itself reports it
  auto program = env.files.realPath(*executable);
  if (!program) return Status::Ok();
  if (InstalledByMsi(env, *program)) {
    return Status::Fail(
        "kestro was installed by its Windows installer; update it with `winget upgrade kestro` or by "
        "installing the new kestro MSI");
  }
#ifndef _WIN32
  if (InstalledByDpkg(env, *program)) {
    return Status::Fail(
        "kestro was installed by the Debian package; update it with `sudo apt install --only-upgrade "
        "kestro`");
  }
#endif
  return Status::Ok();
}

}  // namespace kestro::updater
