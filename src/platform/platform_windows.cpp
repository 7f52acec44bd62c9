// Windows: every path, argument and variable crosses the system boundary as UTF-16 and is UTF-8
// everywhere else in the program. File errors read as they do on Linux where a Windows error has
// an errno counterpart ("open PATH: no such file or directory"), so that messages and their
// kinds (a missing file is ErrorKind::kNotFound) stay the same on both systems.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The rest need the definitions of windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <streambuf>

#include "platform/output_buffer.h"
#include "platform/platform.h"

namespace kestro::platform {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// The errno counterpart of a Windows error, 0 when there is none.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return 0;
  }
}

// The system's own text for an error without an errno counterpart, in the lower-case style of
// the others ("The device is not ready." reads "the device is not ready").
std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text = n ? Narrow(std::wstring_view(buffer, n)) : "";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(error);
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string WinErrorText(DWORD error) {
  int err = ErrnoOf(error);
  return err ? ErrnoText(err) : SystemText(error);
}

Status PathError(std::string_view op, const std::string& path, DWORD error) {
  return Status::Fail(std::string(op) + " " + path + ": " + WinErrorText(error),
                      ErrnoOf(error) == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr))
      return PathError("write", path, ::GetLastError());
    data.remove_prefix(written);
  }
  return Status::Ok();
}

HANDLE CreateForWriting(const std::string& path, DWORD disposition) {
  return ::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Writes the program's UTF-8 to a standard handle: bytes unchanged to a file or pipe (no CR
// before LF, no code-page conversion), and as UTF-16 to a console, which shows it whatever its
// code page. A character split across two writes waits for its last bytes.
class HandleBuf : public internal::OutputBuffer {
 public:
  explicit HandleBuf(DWORD which) : which_(which) {}

 protected:
  bool Write(std::string_view data) override {
    HANDLE h = ::GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;  // no such stream: output goes nowhere
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) {
      while (!data.empty()) {
        DWORD written = 0;
        if (!::WriteFile(h, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)),
                         &written, nullptr))
          return Failed(::GetLastError());
        data.remove_prefix(written);
      }
      return true;
    }
    pending_.append(data);
    size_t complete = CompleteLength(pending_);
    std::wstring wide = Widen(std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    for (size_t at = 0; at < wide.size();) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
      if (!::WriteConsoleW(h, wide.data() + at, chunk, &written, nullptr) || written == 0)
        return Failed(::GetLastError());
      at += written;
    }
    return true;
  }

 private:
  bool Failed(DWORD error) {
    // The reader went away: the pipe is closing, closed, or no longer connected.
    const bool closed =
        error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
    failure = OutputFailure{closed, WinErrorText(error)};
    return false;
  }

  // The length of s without an unfinished UTF-8 sequence at its end.
  static size_t CompleteLength(const std::string& s) {
    size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
      auto c = static_cast<unsigned char>(s[n - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? n - back : n;
    }
    return n;
  }

  DWORD which_;
  std::string pending_;
};

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

std::int64_t FileTimeTicks(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME TicksFileTime(std::int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

}  // namespace

void ExitClosedPipe() {
  // No signals here: the status a closed pipe gives a program that ignores SIGPIPE elsewhere.
  std::_Exit(1);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // Streams exist before main; their buffers are never freed, since the runtime flushes the
  // streams after every static object is gone.
  static auto* out = new HandleBuf(STD_OUTPUT_HANDLE);
  static auto* err = new HandleBuf(STD_ERROR_HANDLE);
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  internal::standardOutput = out;
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);

  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr)
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string ErrnoText(int err) {
  // The texts of the C library on Linux, so that messages read the same on both systems.
  switch (err) {
    case ENOENT:
      return "no such file or directory";
    case EACCES:
      return "permission denied";
    case EEXIST:
      return "file exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOSPC:
      return "no space left on device";
    case ENOTEMPTY:
      return "directory not empty";
    case ENAMETOOLONG:
      return "file name too long";
    case EINVAL:
      return "invalid argument";
    case EBADF:
      return "bad file descriptor";
    default:
      break;
  }
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::optional<std::string> Getenv(const std::string& name) {
  std::wstring wname = Widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

std::string GetenvOr(const std::string& name) { return Getenv(name).value_or(""); }

Result<std::string> HomeDir(const Variables& variables) {
  if (std::string profile = variables("USERPROFILE").value_or(""); !profile.empty()) return profile;
  std::string drive = variables("HOMEDRIVE").value_or(""), path = variables("HOMEPATH").value_or("");
  if (!drive.empty() && !path.empty()) return drive + path;
  return Result<std::string>::Fail("%userprofile% is not defined");
}

std::string_view HomeVariable() { return "USERPROFILE"; }

bool IsAbsolutePath(std::string_view path) {
  // "\\foo" names the same place from any folder of the current drive, as does a share
  // ("\\\\server\\share"); "C:foo" and "foo" depend on the working folder.
  if (!path.empty() && IsSeparator(path[0])) return true;
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && IsSeparator(path[2]);
}

std::string DefaultConfigBase(const Variables& variables) {
  std::string home;
  if (auto h = HomeDir(variables); h) home = *h;
  return JoinPath(JoinPath(home, "AppData"), "Roaming");
}

std::string ParentProcessName() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return "";
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  std::string name;
  if (found) {
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        name = Narrow(entry.szExeFile);
        break;
      }
    }
  }
  ::CloseHandle(snapshot);
  // The snapshot names the file only, but be sure of it.
  auto sep = name.find_last_of("\\/");
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Result<std::string>::Fail("GetModuleFileName: " + WinErrorText(::GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::string path = Narrow(buffer);
  if (auto real = RealPath(path); real) return *real;
  return path;
}

char PathSeparator() { return '\\'; }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!IsSeparator(out.back())) out += '\\';
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  auto sep = path.find_last_of("\\/");
  // "C:" alone names the drive's current folder; "C:\" its root.
  size_t root = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  if (sep == std::string_view::npos) return root ? std::string(path.substr(0, root)) : ".";
  if (sep == root) return std::string(path.substr(0, root + 1));
  return std::string(path.substr(0, sep));
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

HANDLE OpenForReading(const std::string& path) {
  return ::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

Status OpenFailure(const std::string& path, DWORD error) {
  // A folder cannot be opened as a file; say what it is, as Linux does.
  if (IsDirectory(path)) return Status::Fail("read " + path + ": " + ErrnoText(EISDIR));
  return PathError("open", path, error);
}

// Reads to the end, at most `limit` bytes; closes the handle.
Result<std::string> ReadAll(HANDLE h, const std::string& path, std::uint64_t limit,
                            const std::string& tooLarge) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD error = ::GetLastError();
      ::CloseHandle(h);
      return PathError("read", path, error);
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) {
      ::CloseHandle(h);
      return Status::Fail(tooLarge);
    }
  }
  ::CloseHandle(h);
  return out;
}

std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) return OpenFailure(path, ::GetLastError());
  return ReadAll(h, path, std::numeric_limits<std::uint64_t>::max(), "");
}

Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t limit) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) return OpenFailure(path, ::GetLastError());
  const std::string tooLarge = "read " + path + ": larger than " + SizeText(limit);
  LARGE_INTEGER size{};
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return Status::Fail("read " + path + ": not a regular file");
  }
  if (::GetFileSizeEx(h, &size) && static_cast<std::uint64_t>(size.QuadPart) > limit) {
    ::CloseHandle(h);
    return Status::Fail(tooLarge);
  }
  return ReadAll(h, path, limit, tooLarge);
}

void RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age) {
  const std::string dir = DirName(path);
  const size_t slash = path.find_last_of("\\/");
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(Widen(JoinPath(dir, prefix + "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const std::int64_t cutoff = FileTimeTicks(now) - static_cast<std::int64_t>(age.count()) * 10000000;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (FileTimeTicks(found.ftLastWriteTime) >= cutoff) continue;
    ::DeleteFileW(Widen(JoinPath(dir, Narrow(found.cFileName))).c_str());
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Status::Ok();
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Status::Ok();
    return Status::Fail("mkdir " + path + ": " + ErrnoText(ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != ".") {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return PathError("mkdir", path, ::GetLastError());
  return Status::Ok();
}

Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  HANDLE h = CreateForWriting(path, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  Status s = WriteAll(h, data, path);
  if (!::CloseHandle(h) && s) s = PathError("close", path, ::GetLastError());
  if (s && (mode & 0200) == 0) s = Chmod(path, mode);
  return s;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // Windows has no owner-only mode bits: a file in the user's profile is the user's alone by the
  // folder's inherited access list. Only the read-only bit follows the mode.
  std::random_device rd;
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(rd() % 1000000);
    h = CreateForWriting(tmp, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return PathError("open", tmp, ::GetLastError());
  }
  if (h == INVALID_HANDLE_VALUE) return PathError("open", tmp, ERROR_FILE_EXISTS);
  Status s = WriteAll(h, data, tmp);
  if (s && !::FlushFileBuffers(h)) s = PathError("sync", tmp, ::GetLastError());
  if (!::CloseHandle(h) && s) s = PathError("close", tmp, ::GetLastError());
  if (s && (mode & 0200) == 0) s = Chmod(tmp, mode);
  if (s && !::MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    s = PathError("rename", tmp, ::GetLastError());
  if (!s) ::DeleteFileW(Widen(tmp).c_str());
  return s;
}

Status Link(const std::string& from, const std::string& to) {
  if (!::CreateHardLinkW(Widen(to).c_str(), Widen(from).c_str(), nullptr)) {
    return Status::Fail("link " + from + " " + to + ": " + WinErrorText(::GetLastError()));
  }
  return Status::Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Status::Fail("rename " + from + " " + to + ": " + WinErrorText(::GetLastError()));
  }
  return Status::Ok();
}

Status Remove(const std::string& path) {
  std::wstring wide = Widen(path);
  if (::DeleteFileW(wide.c_str())) return Status::Ok();
  DWORD error = ::GetLastError();
  if (IsDirectory(path)) {
    if (::RemoveDirectoryW(wide.c_str())) return Status::Ok();
    error = ::GetLastError();
  }
  return PathError("remove", path, error);
}

Status Chmod(const std::string& path, unsigned mode) {
  // The one mode bit Windows has: read-only, when the owner may not write.
  std::wstring wide = Widen(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathError("chmod", path, ::GetLastError());
  DWORD wanted = (mode & 0200) ? (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                               : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted != attributes && !::SetFileAttributesW(wide.c_str(), wanted))
    return PathError("chmod", path, ::GetLastError());
  return Status::Ok();
}

// A folder's access list is inherited from the user's profile; what is checked here is that the
// path is there, and that a file is not a link or junction a write would go through.
Status CheckPrivate(const std::string& path, bool followLink) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathError("stat", path, ::GetLastError());
  if (!followLink && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Status::Fail(path + ": is a symbolic link");
  return Status::Ok();
}

Result<unsigned> FileMode(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathError("stat", path, ::GetLastError());
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0555u : 0755u;
}

Result<std::string> RealPath(const std::string& path) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("realpath", path, ::GetLastError());
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n =
      ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED);
  }
  DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= buffer.size()) return PathError("realpath", path, error);
  buffer.resize(n);
  // The answer is in the \\?\ form; give the ordinary one.
  std::wstring_view result = buffer;
  if (result.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(result.substr(8));
  if (result.starts_with(L"\\\\?\\")) result.remove_prefix(4);
  return Narrow(result);
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  (void)mode;  // the read-only bit would stop our own writes; Chmod sets it afterwards if wanted
  // CREATE_NEW fails on any existing name, a symbolic link or junction included; the flag keeps a
  // link from ever being opened in its target's place.
  HANDLE h =
      ::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Status File::Write(std::string_view data) {
  if (handle_ == -1) return PathError("write", path_, ERROR_INVALID_HANDLE);
  return WriteAll(reinterpret_cast<HANDLE>(handle_), data, path_);
}

Status File::SetMode(unsigned mode) {
  // A file's access list comes from its folder; only the read-only bit follows the mode.
  if (handle_ == -1) return PathError("chmod", path_, ERROR_INVALID_HANDLE);
  FILE_BASIC_INFO info{};
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
    return PathError("chmod", path_, ::GetLastError());
  const DWORD wanted = (mode & 0200) ? (info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                                     : (info.FileAttributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == info.FileAttributes) return Status::Ok();
  info.FileAttributes = wanted;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info))
    return PathError("chmod", path_, ::GetLastError());
  return Status::Ok();
}

Status File::Sync() {
  if (handle_ == -1) return PathError("sync", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    return PathError("sync", path_, ::GetLastError());
  return Status::Ok();
}

Status File::Close() {
  if (handle_ == -1) return Status::Ok();
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return PathError("close", path_, ::GetLastError());
  return Status::Ok();
}

bool IsTerminal(int fd) {
  DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : fd == 2 ? STD_ERROR_HANDLE : 0;
  if (which == 0) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

Result<std::string> ReadSecretLine(std::string_view prompt, std::size_t limit) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  std::string line;
  auto tooLong = [limit] {
    return Result<std::string>::Fail("the line on standard input is longer than " + std::to_string(limit) +
                                     " bytes");
  };
  if (in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode)) {
    DWORD written = 0;
    std::wstring wide = Widen(prompt);
    ::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), wide.data(), static_cast<DWORD>(wide.size()), &written,
                    nullptr);
    ::SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring typed;
    wchar_t buf[256];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ::ReadConsoleW(in, buf, 256, &n, nullptr) != 0) && n > 0) {
      typed.append(buf, n);
      if (typed.find(L'\n') != std::wstring::npos || typed.size() > limit) break;
    }
    ::SetConsoleMode(in, mode);
    ::WriteConsoleW(::GetStdHandle(STD_ERROR_HANDLE), L"\r\n", 2, &written, nullptr);
    if (!ok) return PathError("read", "standard input", ::GetLastError());
    if (auto end = typed.find(L'\n'); end != std::wstring::npos) typed.resize(end);
    line = Narrow(typed);
    if (line.size() > limit) return tooLong();
    return line;
  }
  // Byte by byte: nothing after the line is taken from whoever feeds standard input.
  for (;;) {
    char c;
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;
      return PathError("read", "standard input", error);
    }
    if (n == 0 || c == '\n') break;
    if (line.size() == limit) return tooLong();
    line += c;
  }
  return line;
}

std::int32_t UtcOffsetAt(std::int64_t unixSeconds) {
  // SYSTEMTIME covers the years 1601 to 30827; outside them there is no rule to apply.
  if (unixSeconds < -11644473600LL || unixSeconds > 910692730085LL) return 0;
  FILETIME utc = TicksFileTime(unixSeconds * 10000000 + kEpochDelta);
  SYSTEMTIME utc_parts, local_parts;
  if (!::FileTimeToSystemTime(&utc, &utc_parts)) return 0;
  // The rules of the local zone for that year (they change over the years), else today's.
  TIME_ZONE_INFORMATION zone;
  const TIME_ZONE_INFORMATION* rules =
      ::GetTimeZoneInformationForYear(utc_parts.wYear, nullptr, &zone) ? &zone : nullptr;
  if (!::SystemTimeToTzSpecificLocalTime(rules, &utc_parts, &local_parts)) return 0;
  FILETIME local;
  if (!::SystemTimeToFileTime(&local_parts, &local)) return 0;
  return static_cast<std::int32_t>((FileTimeTicks(local) - FileTimeTicks(utc)) / 10000000);
}

LocalTime Now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  std::int64_t ticks = FileTimeTicks(ft) - kEpochDelta;
  LocalTime t;
  t.unixSeconds = ticks / 10000000;
  t.nanoseconds = static_cast<std::int32_t>(ticks % 10000000) * 100;
  t.utc_offset_seconds = UtcOffsetAt(t.unixSeconds);
  return t;
}

void Sleep(std::chrono::milliseconds duration) {
  if (duration.count() > 0)
    ::Sleep(static_cast<DWORD>(std::min<std::int64_t>(duration.count(), INFINITE - 1)));
}

}  // namespace kestro::platform

#endif  // _WIN32
