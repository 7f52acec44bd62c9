// The Windows build has its own file, platform_windows.cpp.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <streambuf>
#include <thread>

#include "platform/output_buffer.h"
#include "platform/platform.h"

namespace kestro::platform {

namespace {

// Puts the operation, the path and the system's text into one message, such as "open /a: no such
// file or directory". Only ENOENT becomes kNotFound, so callers can treat a missing file apart
// from every other failure. The error comes in as a number, so a caller can save errno before a
// clean-up call changes it.
Status PathError(std::string_view op, const std::string& path, int err) {
  return Status::Fail(std::string(op) + " " + path + ": " + ErrnoText(err),
                      err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest
// until nothing is left. Empty data makes no system call and succeeds. The descriptor stays open
// either way; closing it is the caller's job.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

// Standard output written with write(2), so that a failure is seen with its cause.
class StdoutBuf : public internal::OutputBuffer {
 protected:
  // Bytes that went out before a failure stay written. The cause is kept in failure because the
  // bool result can carry none.
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(1, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // EPIPE gets here only if SIGPIPE does not end the process first. The flag tells a reader
        // that went away from other failures, such as a full disk.
        failure = OutputFailure{errno == EPIPE, ErrnoText(errno)};
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

}  // namespace

// Ends the process by the signal itself, so that a parent sees the same death as for a program
// that never handled SIGPIPE. The default action must be back before raise, since an ignored
// signal would do nothing. _Exit runs no destructors and flushes no streams, so nothing is written
// to the closed pipe again.
void ExitClosedPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);  // SIGPIPE blocked: the status a shell would show
}

// Lowers the first letter so that the text reads on after a colon: "Permission denied" becomes
// "permission denied". Two capitals at the start are taken for an abbreviation and left alone.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Besides collecting the arguments, this puts StdoutBuf under std::cout, so it has to run before
// any output that should report its failures. A second call installs the same buffer again.
std::vector<std::string> Arguments(int argc, char** argv) {
  // Never freed: the runtime flushes the streams after every static object is gone.
  static auto* out = new StdoutBuf();
  internal::standardOutput = out;
  std::cout.rdbuf(out);
  // The program name is left out. The test on argc also covers argc 0, where argv + 1 would lie
  // beyond argv + argc.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// A variable set to nothing gives an empty string, an unset one gives nullopt. The value is
// copied, so later changes to the environment do not reach it.
std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(const std::string& name) { return Getenv(name).value_or(""); }

// The lookup goes through the caller's function rather than the process environment. An empty HOME
// counts as unset; then the account database is asked, and only if that has no folder either does
// the call fail.
Result<std::string> HomeDir(const Variables& variables) {
  std::string home = variables("HOME").value_or("");
  if (!home.empty()) return home;
  // getpwuid returns storage that a later call may overwrite, so the folder is copied out at once.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return Result<std::string>::Fail("$HOME is not defined");
}

std::string_view HomeVariable() { return "HOME"; }

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string DefaultConfigBase(const Variables& variables) {
  // A relative XDG_CONFIG_HOME is to be ignored, by the convention that defines it.
  if (std::string xdg = variables("XDG_CONFIG_HOME").value_or(""); !xdg.empty() && xdg[0] == '/') return xdg;
  std::string home;
  // A missing home is no error here: home stays empty and JoinPath then gives the relative path
  // ".config".
  if (auto h = HomeDir(variables); h) home = *h;
  return JoinPath(home, ".config");
}

// Follows the /proc link of the parent's executable and keeps the last component. The result is
// empty when the link cannot be read, for instance on a system without /proc.
std::string ParentProcessName() {
  pid_t ppid = ::getppid();
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(ppid) + "/exe";
  // readlink adds no terminating zero; the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // A replaced executable shows as "PATH (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  // For "/usr/bin/foo (deleted)" the last 10 of 22 characters go, which leaves "/usr/bin/foo" and
  // in the end "foo".
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Result<std::string>::Fail("readlink /proc/self/exe: " + ErrnoText(errno));
  std::string path(buf, static_cast<size_t>(n));
  char real[PATH_MAX];
  // If the path cannot be resolved, as when the executable was removed while running, the link's
  // own text is returned instead of an error.
  if (::realpath(path.c_str(), real) != nullptr) return std::string(real);
  return path;
}

char PathSeparator() { return '/'; }

// An empty first part gives the second alone, so a relative name does not turn into one below the
// root. "/" and "x" give "/x", with no doubled slash.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// Works on the text alone: "file" gives ".", "/file" gives "/", "/a/b" gives "/a". MakeDirs relies
// on the result getting shorter until it reaches "." or "/".
std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads until the end is reported rather than trusting a size, so it also works where the size is
// not known beforehand. There is no limit on the length; ReadRegularFile has one. A failure
// part-way drops what was read.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Whole multiples read as MiB, all else as bytes: 1048576 gives "1 MiB", 1000 gives "1000 bytes".
std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the kind is checked before any read,
  // and the read goes through the same descriptor, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  const std::string tooLarge = "read " + path + ": larger than " + SizeText(limit);
  // The order matters: a folder gets the text that reading it would give, other kinds are refused
  // next, and the size comes last because it is meaningful only for a regular file.
  Status refused = S_ISDIR(st.st_mode)    ? PathError("read", path, EISDIR)
                   : !S_ISREG(st.st_mode) ? Status::Fail("read " + path + ": not a regular file")
                   : static_cast<std::uint64_t>(st.st_size) > limit ? Status::Fail(tooLarge)
                                                                    : Status::Ok();
  if (!refused) {
    ::close(fd);
    return refused;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    // The text can pass the limit by at most one buffer before the check below stops it. A file of
    // exactly limit bytes is accepted.
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since it was measured.
    if (out.size() > limit) {
      ::close(fd);
      return Status::Fail(tooLarge);
    }
  }
  ::close(fd);
  return out;
}

// Clears what WriteFileAtomic leaves when its process dies before the rename. Failures are passed
// over, since the files are only litter. The age must be longer than a write can take, or the
// temporary of a running writer is deleted and its rename fails.
void RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age) {
  const std::string dir = DirName(path);
  // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole name is used.
  // "/home/me/config.json" gives "config.json.tmp-".
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(age.count());
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string full = JoinPath(dir, name);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is skipped even when it points to an old
    // regular file.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff)
      ::unlink(full.c_str());
  }
  ::closedir(d);
}

// Creates missing parents first by calling itself. With only /a present, "/a/b/c" goes down to
// "/a", finds it, then makes "/a/b" and "/a/b/c" on the way back. The umask still cuts the mode of
// each new folder.
Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Status::Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  // Another process may create the folder after the check above; EEXIST is therefore accepted.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return Status::Ok();
}

// Truncates the file in place, so a failure can leave it short; WriteFileAtomic keeps the old
// content instead. The mode counts only for a new file and is cut by the umask.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Status s = WriteAll(fd, data, path);
  // close can report a write error that was delayed. An earlier error is kept, being the first
  // cause.
  if (::close(fd) != 0 && s) s = PathError("close", path, errno);
  return s;
}

// Writes a temporary beside the target and renames it over the target, so a reader finds the old
// content or the new, never a mixture. It has to be in the same folder because rename does not
// work across file systems.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = DirName(path);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Only a name already taken leads to another try; any other error ends the call at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // RemoveStaleTemporaries finds leftovers by the ".tmp-" part, so both must change together.
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (fd < 0) return PathError("open", tmp, EEXIST);
  // The creation mode is filtered by the umask; set it exactly.
  ::fchmod(fd, mode);
  Status s = WriteAll(fd, data, tmp);
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file. Each step runs only while the earlier ones succeeded.
  if (s && ::fsync(fd) != 0) s = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && s) s = PathError("close", tmp, errno);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = PathError("rename", tmp, errno);
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Syncing the folder makes the rename itself last through a crash. Its result is ignored,
  // because the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

// Unlike Rename, this fails when the new name exists, so it never replaces a file.
Status Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return Status::Fail("link " + from + " " + to + ": " + ErrnoText(errno));
  }
  return Status::Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Status::Fail("rename " + from + " " + to + ": " + ErrnoText(errno));
  }
  return Status::Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // unlink refuses a folder with EISDIR on Linux and EPERM elsewhere. rmdir takes only empty
    // folders, and when it fails the message below carries its error.
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Status::Ok();
    }
    return PathError("remove", path, errno);
  }
  return Status::Ok();
}

Status Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return Status::Ok();
}

// Checks the owner and the write bits only; reading by others is allowed, so 0644 passes and 0664
// does not. With followLink the target is judged, otherwise a link is refused.
Status CheckPrivate(const std::string& path, bool followLink) {
  struct stat st;
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return PathError("stat", path, errno);
  // Comes before the mode test, since links usually show mode 0777 and would be refused with the
  // wrong reason.
  if (S_ISLNK(st.st_mode)) return Status::Fail(path + ": is a symbolic link");
  if (st.st_uid != ::geteuid()) return Status::Fail(path + ": belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Status::Fail(path + ": group or others can write to it");
  return Status::Ok();
}

Result<unsigned> FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Drops the file type and keeps the permission and special bits: 0100644 gives 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<std::string> RealPath(const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return PathError("realpath", path, errno);
  return std::string(real);
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  // O_EXCL fails on any existing name, a dangling symbolic link included; O_NOFOLLOW says the same
  // once more for systems that would follow a link in the last component.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  // The File takes over the descriptor. The umask has cut the mode; SetMode sets it exactly.
  return File(fd, path);
}

Status File::Write(std::string_view data) {
  // Close leaves -1 in handle_, so use after closing reports EBADF and cannot reach a descriptor
  // opened since.
  if (handle_ < 0) return PathError("write", path_, EBADF);
  return WriteAll(static_cast<int>(handle_), data, path_);
}

Status File::SetMode(unsigned mode) {
  if (handle_ < 0) return PathError("chmod", path_, EBADF);
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) != 0)
    return PathError("chmod", path_, errno);
  return Status::Ok();
}

Status File::Sync() {
  if (handle_ < 0) return PathError("sync", path_, EBADF);
  if (::fsync(static_cast<int>(handle_)) != 0) return PathError("sync", path_, errno);
  return Status::Ok();
}

Status File::Close() {
  if (handle_ < 0) return Status::Ok();
  int fd = static_cast<int>(handle_);
  // Cleared before the close, so that a failed close is not repeated on a number that may by then
  // belong to another file. A second Close succeeds and does nothing.
  handle_ = -1;
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return Status::Ok();
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

// The prompt goes to standard error, and only when standard input is a terminal. The newline is
// not part of the result, and input that ends without one gives what was read, possibly nothing.
Result<std::string> ReadSecretLine(std::string_view prompt, std::size_t limit) {
  const bool terminal = IsTerminal(0);
  termios saved{};
  if (terminal && ::tcgetattr(0, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The final newline is still shown, so later output starts on a line of its own.
    quiet.c_lflag |= ECHONL;
    // Echo off before the prompt: whatever is typed after it is never shown.
    ::tcsetattr(0, TCSAFLUSH, &quiet);
    (void)!::write(2, prompt.data(), prompt.size());
  }
  // Byte by byte: nothing after the line is taken from whoever feeds standard input.
  std::string line;
  Status failed = Status::Ok();
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = PathError("read", "standard input", errno);
      break;
    }
    if (n == 0 || c == '\n') break;
    // Checked before adding: with limit 8, eight bytes and a newline pass, a ninth byte fails.
    if (line.size() == limit) {
      failed = Status::Fail("the line on standard input is longer than " + std::to_string(limit) + " bytes");
      break;
    }
    line += c;
  }
  // Failures leave the loop by break, not return, so that this runs before the caller gets the
  // error.
  if (terminal) ::tcsetattr(0, TCSANOW, &saved);
  if (!failed) return failed;
  return line;
}

// The offset in force at that moment, daylight saving included, positive east of Greenwich: two
// hours ahead gives 7200. A time that cannot be converted gives 0.
std::int32_t UtcOffsetAt(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

LocalTime Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  LocalTime t;
  t.unixSeconds = ts.tv_sec;
  t.nanoseconds = static_cast<std::int32_t>(ts.tv_nsec);
  // Uses the seconds just read, so the offset belongs to the same moment even around a clock
  // change.
  t.utc_offset_seconds = UtcOffsetAt(ts.tv_sec);
  return t;
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace kestro::platform

#endif  // _WIN32
