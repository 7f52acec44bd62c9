// Everything that depends on the operating system: environment, home folder,
// parent process, the running executable, files, clock and sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace kestro::platform {

// The program's arguments after its own name, as UTF-8. Call it once, first thing in main: on
// Windows it reads them from the wide-character command line (argv there is in the ANSI code
// page) and sets standard output and error up to carry UTF-8 bytes unchanged, as they do here.
std::vector<std::string> Arguments(int argc, char** argv);

// How writing to standard output went: a script that saves the output must not be told it has
// it when the disk was full. Set by the first failed write; later writes are dropped.
struct OutputFailure {
  bool closedPipe = false;  // the reader went away (`kestro ... | head -1`)
  std::string text;         // "no space left on device"
};
std::optional<OutputFailure> StandardOutputFailure();
// Ends the program as a closed pipe ends a writer: quietly, with SIGPIPE's status where the
// system has signals.
[[noreturn]] void ExitClosedPipe();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> Getenv(const std::string& name);
// How the layers above look a variable up: the process's own (Getenv) only in the program's
// entry point, a table of the caller's choosing in tests.
using Variables = std::function<std::optional<std::string>(const std::string&)>;
// The value of an environment variable, empty when it is not set.
std::string GetenvOr(const std::string& name);

// The user's home folder, as the variables name it (on POSIX, the password database's entry
// when HOME is unset).
Result<std::string> HomeDir(const Variables& variables);
// The environment variable that names the home folder: "HOME", or "USERPROFILE" on Windows.
std::string_view HomeVariable();
// Whether the path names one place whatever the working folder: "/..." on POSIX; on Windows a
// drive with a separator ("C:\..."), a network share ("\\server\share") or the current drive's
// root ("\..."), but neither "C:foo" nor "foo".
bool IsAbsolutePath(std::string_view path);
// The folder that holds per-user configuration folders when APPDATA does not name one:
// %USERPROFILE%\AppData\Roaming on Windows; $XDG_CONFIG_HOME when absolute, else ~/.config,
// elsewhere. Relative to the working folder when the home folder is unknown.
std::string DefaultConfigBase(const Variables& variables);

// The file name (no folders) of the parent process's executable, empty when unknown.
std::string ParentProcessName();

// The absolute path of the running executable with symbolic links resolved.
Result<std::string> ExecutablePath();

// The separator between folders in a path.
char PathSeparator();
// a + separator + b.
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path ("." when there is none).
std::string DirName(std::string_view path);
// Lexical clean-up of a path: no doubled or trailing separators, no "." parts, ".." folded
// into its parent where there is one ("." when nothing is left). On Windows "/" counts as a
// separator too, and a drive ("C:") or network share ("\\server\share") in front stays as it is.
std::string CleanPath(std::string_view path);

bool IsDirectory(const std::string& path);

// File operations. Failures read like "open PATH: permission denied"; a path that does not
// exist (the file, or a folder on the way to it) fails with ErrorKind::kNotFound.
Result<std::string> ReadFile(const std::string& path);
// Reads a regular file of at most `limit` bytes without waiting on a pipe or reading a device:
// "PATH: not a regular file", "PATH: larger than N bytes" otherwise.
Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t limit);
// Removes the temporary files that WriteFileAtomic left beside `path` in saves that were cut off
// (the process killed) and that have not changed for `age`. Failures are ignored.
void RemoveStaleTemporaries(const std::string& path, std::chrono::seconds age);
// Creates the folder and its missing parents with the given mode.
Status MakeDirs(const std::string& path, unsigned mode);
// Creates or truncates the file and writes the bytes.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Replaces the file atomically: a temporary file with the given mode from the
// start, flushed to disk, renamed over the target; the folder is flushed too.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);
// Makes `to` a second name of the file `from` (a hard link); fails when `to` exists.
Status Link(const std::string& from, const std::string& to);
// Renames, replacing the target when it exists.
Status Rename(const std::string& from, const std::string& to);
Status Remove(const std::string& path);
Status Chmod(const std::string& path, unsigned mode);
// The permission bits of a file (0755 where the system has none).
Result<unsigned> FileMode(const std::string& path);
// Whether the running user alone can change the file or folder: it is theirs, and neither group
// nor others may write to it; a symbolic link at `path` fails unless `followLink`. Failures read
// "PATH: belongs to another user", "PATH: group or others can write to it", "PATH: is a
// symbolic link". A missing path fails with ErrorKind::kNotFound. On Windows, where a user's
// folders are private by their access lists, only the existence and the link are checked.
Status CheckPrivate(const std::string& path, bool followLink);
// The path with every symbolic link in it resolved.
Result<std::string> RealPath(const std::string& path);

// A file open for reading and writing; closed when destroyed.
class File {
 public:
  // Creates a new file; fails when anything of that name exists, a symbolic link
  // included, so that nothing planted there is ever written through. The mode is
  // reduced by the process's file-creation mask where the system has one.
  static Result<File> CreateNew(const std::string& path, unsigned mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  Status Write(std::string_view data);
  // Sets the permission bits through the open handle (nothing where the system has none).
  Status SetMode(unsigned mode);
  // Waits until what was written is on the disk.
  Status Sync();
  // Closing twice is harmless.
  Status Close();

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Whether the file descriptor is a terminal (0, 1, 2).
bool IsTerminal(int fd);

// One line of standard input of at most `limit` bytes, without its line break. On a terminal
// the prompt is written to standard error first and what is typed is not shown.
Result<std::string> ReadSecretLine(std::string_view prompt, std::size_t limit);

// The local clock: a point in time with the local UTC offset in force then.
struct LocalTime {
  std::int64_t unixSeconds = 0;
  std::int32_t nanoseconds = 0;
  std::int32_t utc_offset_seconds = 0;
};
LocalTime Now();
// The local UTC offset in force at the given moment.
std::int32_t UtcOffsetAt(std::int64_t unixSeconds);

void Sleep(std::chrono::milliseconds duration);

// "permission denied" style text for an errno value.
std::string ErrnoText(int err);

#ifdef _WIN32
// UTF-8 to and from the UTF-16 of the system's wide-character functions.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
#endif

}  // namespace kestro::platform
