/*
 * Runs programs as child processes for the end-to-end tests, makes plain HTTP calls to a local
 * port and manages the life of a sandbox server. Spawn does the fork and exec for both Run and
 * Sandbox, and Pipe owns the descriptors that join a child to the test. Run feeds input and
 * collects both outputs in one poll loop, and only then reaps the child for its status. A Sandbox
 * learns its port from the child's first output, and its journal and fault methods reach it
 * through HttpCall. Set-up errors throw std::runtime_error, while a program killed at Run's time
 * limit is recorded as a gtest failure.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestro::e2e {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A child that stops reading its input must not take the test program down with it.
void IgnoreSigpipe() {
  // The initializer of a static runs once per process, so every entry point can call this first.
  // With the signal ignored, writing to a closed pipe returns -1, which Run's loop takes as the
  // child having closed its input.
  static bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever": a deadline 5 ms in the
// past must give 0, not -5.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The result points into the strings of `texts`, which must outlive it and stay unchanged while it
// is used. The closing nullptr is how execve finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell's convention: exit status 3 gives 3, death by SIGKILL (9) gives 137.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Starts `argv[0]` with the given descriptors as 0, 1 and 2 (-1: /dev/null; -2: inherit).
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> envp, int in, int out, int err,
            const std::string& cwd, std::uint64_t memoryLimit = 0, int mask = -1) {
  // Both arrays are built before the fork, so the child has nothing to allocate for them between
  // fork and execve.
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> vars = Pointers(envp);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int fds[3] = {in, out, err};
    // dup2 leaves close-on-exec off on the copy, so 0, 1 and 2 survive execve while the pipe ends
    // they came from, opened with O_CLOEXEC, close by themselves.
    for (int i = 0; i < 3; ++i) {
      if (fds[i] == -2) continue;
      dup2(fds[i] == -1 ? null : fds[i], i);
    }
    // _exit rather than exit: the child must not run the test program's exit handlers or flush the
    // stdio buffers it copied at the fork.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Set after the fork, so it binds the child alone. The soft and hard limits are equal, which
    // keeps an unprivileged program from raising its own.
    if (memoryLimit > 0) {
      rlimit limit{memoryLimit, memoryLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (mask >= 0) ::umask(static_cast<mode_t>(mask));
    // An ignored signal stays ignored across execve. Without this line the program would inherit
    // the setting of IgnoreSigpipe and meet a closed output differently than when started from a
    // shell.
    signal(SIGPIPE, SIG_DFL);
    execve(args[0], args.data(), vars.data());
    // execve returns only when it fails. Descriptor 2 is already the child's own by now, so the
    // message lands in the error output the test collects.
    const char* message = "harness: cannot execute the program\n";
    ssize_t ignored = write(2, message, std::strlen(message));
    (void)ignored;
    _exit(127);
  }
  return pid;
}

// Owns two descriptors, with -1 for one that is closed or was never opened. Closing an end sets it
// to -1, so closing it twice, or once by hand and again in the destructor, does no harm.
struct Pipe {
  int read = -1, write = -1;
  // A pseudo-terminal in raw mode (no CR added before LF): the child writes to `write` as to a
  // terminal, the test reads the bytes from `read`.
  static Pipe Terminal() {
    Pipe p(0);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      throw std::runtime_error(std::string("pty: ") + std::strerror(errno));
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error(std::string("pty: ") + std::strerror(errno));
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    p.read = master;
    p.write = slave;
    return p;
  }
  // A pseudo-terminal as a person's: lines edited and echoed. The child reads and writes
  // `write`; the test types into and reads from `read`.
  static Pipe Console() {
    Pipe p = Terminal();
    termios t;
    tcgetattr(p.write, &t);
    // Added on top of raw mode: a typed CR arrives as LF, input is handed over by the line, and
    // control characters raise signals. Output processing stays off, so LF is still shown without
    // a CR.
    t.c_iflag |= ICRNL;
    t.c_lflag |= ECHO | ICANON | ISIG;
    tcsetattr(p.write, TCSANOW, &t);
    return p;
  }
  // Makes an empty holder without opening a pipe; the argument only tells it apart from the
  // default constructor.
  explicit Pipe(int) {}
  // The source gives up its descriptors; otherwise its destructor would close them under the new
  // owner.
  Pipe(Pipe&& o) noexcept : read(o.read), write(o.write) { o.read = o.write = -1; }
  Pipe() {
    int fds[2];
    // O_CLOEXEC matters for other children too: one that inherited this write end would hold it
    // open, and the reader would not see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

// Gives "" when no test is running.
std::string CurrentTestName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

#ifdef KESTRO_E2E_WRAPPER
// A Windows executable begins with "MZ", whatever its name (the update tests copy it without
// the .exe).
bool IsWindowsProgram(const std::string& path) {
  // Starts as zeros, so a file that is missing or shorter than two bytes does not match.
  char magic[2] = {};
  std::ifstream(path, std::ios::binary).read(magic, 2);
  return magic[0] == 'M' && magic[1] == 'Z';
}
#endif

}  // namespace

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in place, so after the call `pattern` holds the name of the real
  // directory.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-e2e-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failure there instead of throwing out of a
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::Path(const std::string& relative) const { return path_ + "/" + relative; }

void TempDir::Write(const std::string& relative, const std::string& contents) const {
  fs::path file = Path(relative);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

// An empty file gives an empty string, which differs from the nullopt of one that cannot be
// opened.
std::optional<std::string> TempDir::Read(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TempDir& TestHome() {
  static std::unique_ptr<TempDir> home;
  static std::string owner;
  std::string test = CurrentTestName();
  // A change of test name replaces the directory, so a reference kept from an earlier test no
  // longer refers to a live object.
  if (!home || owner != test) {
    home.reset();
    home = std::make_unique<TempDir>();
    owner = test;
  }
  return *home;
}

// ---- Run ----

RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const RunOptions& options) {
  IgnoreSigpipe();
  std::string home = options.home.empty() ? TestHome().path() : options.home;
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> vars = {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
                                             {"HOME", home},
                                             {"APPDATA", home},
                                             {"CI", "true"}};
  for (const auto& [name, value] : env) {
    if (value == kUnset)
      vars.erase(name);
    else
      vars[name] = value;
  }
  std::vector<std::string> envp;
  for (const auto& [name, value] : vars) envp.push_back(name + "=" + value);
  std::vector<std::string> argv = {options.binary};
#ifdef KESTRO_E2E_WRAPPER
  // Windows programs run under Wine, through the build's launcher script.
  if (IsWindowsProgram(options.binary)) argv.insert(argv.begin(), KESTRO_E2E_WRAPPER);
#endif
  argv.insert(argv.end(), args.begin(), args.end());

  Pipe out = options.terminal ? Pipe::Terminal() : Pipe();
  // With stdin_terminal this one terminal carries both directions, and it takes precedence over
  // the plain one that `terminal` asks for. Standard output still gets its own terminal or pipe.
  Pipe err = options.stdin_terminal ? Pipe::Console() : options.terminal ? Pipe::Terminal() : Pipe();
  std::optional<Pipe> in;
  if (options.stdin_text && !options.stdin_terminal) in.emplace();
  int outFile = -1;
  if (!options.stdout_path.empty()) {
    outFile = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFile < 0) throw std::runtime_error("open " + options.stdout_path + ": " + std::strerror(errno));
  }
  if (options.close_stdout) out.CloseRead();  // the child's first write finds no reader
  pid_t pid = Spawn(argv, envp,
                    options.stdin_terminal ? err.write
                    : in                   ? in->read
                                           : -1,
                    outFile >= 0 ? outFile : out.write, err.write, options.cwd.empty() ? home : options.cwd,
                    options.memory_limit, options.umask);
  // The child holds its own copy of the file. Closing the unused read end drops `out` from the
  // loop below, so result.out stays empty.
  if (outFile >= 0) {
    close(outFile);
    out.CloseRead();
  }
  // The test's copies of the child's ends have to go: while one write end stays open, read never
  // reports end of file and the loop would run until the deadline.
  out.CloseWrite();
  err.CloseWrite();
  if (in) in->CloseRead();
  // Empty text means end of file at once, as there is nothing to write.
  if (in && options.stdin_text->empty()) in->CloseWrite();

  RunResult result{"", "", -1};
  size_t written = 0;
  bool typed = false;
  bool timed_out = false;
  Clock::time_point deadline = Clock::now() + options.timeout;
  // Runs until each stream is closed, not until the child exits: a process the child left behind
  // with its output open keeps the loop waiting up to the deadline.
  while (out.read >= 0 || err.read >= 0 || (in && in->write >= 0)) {
    pollfd fds[3];
    int count = 0;
    // Rebuilt on every pass, since a stream drops out once its descriptor is closed.
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (in && in->write >= 0) fds[count++] = {in->write, POLLOUT, 0};
    int ready = poll(fds, count, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // 0 means the deadline has passed; a poll error other than EINTR ends the run the same way.
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < count; ++i) {
      // poll also reports a hang-up or an error that was not asked for, and the read or write
      // below then finds out what happened.
      if (fds[i].revents == 0) continue;
      if (in && fds[i].fd == in->write) {
        const std::string& text = *options.stdin_text;
        ssize_t n = write(in->write, text.data() + written, text.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == text.size()) in->CloseWrite();  // done, or the child closed its input
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      bool is_out = fds[i].fd == out.read;
      if (n <= 0) {  // end of file, or EIO from a terminal whose other side is closed
        (is_out ? out : err).CloseRead();
      } else {
        (is_out ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        // Searches everything received so far, so a prompt split over two reads is still found.
        // `typed` limits this to one time, because the prompt stays in result.err.
        if (!is_out && options.stdin_terminal && !typed &&
            result.err.find(options.stdin_prompt) != std::string::npos) {
          typed = true;
          const std::string& text = options.stdin_text ? *options.stdin_text : std::string();
          // Writing to the master side is typing. The terminal's echo comes back through the same
          // descriptor and ends up in result.err.
          if (write(err.read, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "cannot type into the terminal";
        }
      }
    }
  }
  // Has to come before waitpid, which would otherwise wait for a child that may never end.
  if (timed_out) kill(pid, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(wait_status);
  if (timed_out) {
    std::string line;
    for (const std::string& a : argv) line += " " + a;
    ADD_FAILURE() << "killed after " << options.timeout.count() << " ms:" << line;
  }
  return result;
}

std::string Screen(std::string s) {
#ifdef KESTRO_E2E_WINDOWS
  // Wine draws its console on the terminal with sequences of its own: the cursor hidden and
  // shown, a line erased, the cursor moved forward over blanks, the title set. Whatever the
  // program wrote reaches the console as text, so every escape sequence here is Wine's.
  std::string text;
  // Copies text and drops sequences: "ab", ESC, "[3Cd" becomes "ab", three blanks and "d", while
  // ESC "[2K" leaves nothing.
  for (size_t i = 0; i < s.size();) {
    // Only the CR is skipped here; the LF is copied on the next pass. A CR without an LF after it
    // stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (s[i] != '\x1b' || i + 1 >= s.size()) {
      text += s[i++];
      continue;
    }
    if (s[i + 1] == '[') {  // CSI: parameters, then a final byte from @ to ~
      size_t end = i + 2;
      while (end < s.size() && (s[end] < 0x40 || s[end] > 0x7e)) ++end;
      // The count before C is the number of columns to move, and a missing one means 1.
      if (end < s.size() && s[end] == 'C') {
        const std::string count = s.substr(i + 2, end - i - 2);
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
      // For a sequence cut off by the end of the text, `end` is the size, so this steps past it
      // and the loop stops.
      i = end + 1;
    } else if (s[i + 1] == ']') {  // OSC, up to BEL or ESC backslash
      size_t end = s.find_first_of("\a\x1b", i + 2);
      // BEL is one byte; ESC is taken as the first of a two-byte terminator. Without either, the
      // rest of the text is dropped.
      i = end == std::string::npos ? s.size() : end + (s[end] == '\a' ? 1 : 2);
    } else {
      i += 2;
    }
  }
  return text;
#else
  return s;
#endif
}

std::string ScreenErr(const RunResult& r) {
#ifdef KESTRO_E2E_WINDOWS
  // All of standard output comes first, then all of standard error, whatever order they were
  // written in.
  return Screen(r.out + r.err);
#else
  return Screen(r.err);
#endif
}

// ---- HttpCall ----

HttpReply HttpCall(int port, const std::string& method, const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers) {
  IgnoreSigpipe();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Closes the socket on every way out, the throws below included. It points at the local `fd`, so
  // the deleter closes and frees no memory.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  // Ten seconds for each send or recv, not for the whole exchange; a call that runs into it fails
  // and throws.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));

  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (!headers.count("Host")) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Makes the server's close mark the end of the answer, which the receive loop below waits for.
  request += "Connection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // These methods state a length even without a body, so an empty POST sends "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  while (true) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }

  size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos)
    throw std::runtime_error("connection closed without an answer (" + std::to_string(raw.size()) +
                             " bytes)");
  HttpReply reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 404 Not Found" is cut after its first space, and atoi reads 404 and stops at the
  // next one.
  reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    // Leading blanks are dropped and a blank value becomes "". When a name is repeated, the last
    // value stays.
    reply.headers[Lower(line.substr(0, colon))] = start == std::string::npos ? "" : line.substr(start);
  }
  std::string rest = raw.substr(head_end + 4);
  if (method == "HEAD") {
    // The head of the answer GET would give: its length without its body.
  } else if (Lower(reply.headers["transfer-encoding"]) == "chunked") {
    // `at` is the start of a size line. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1,
    // the data starts at 3, and `at` moves to 1 + 2 + 5 + 2 = 10, where size 0 ends the loop.
    size_t at = 0;
    while (true) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) throw std::runtime_error("truncated chunked answer");
      // The size is hexadecimal, and stoul stops at the first other character, so an extension
      // after it is ignored.
      size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      if (eol + 2 + size > rest.size()) throw std::runtime_error("truncated chunked answer");
      reply.body += rest.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
  } else {
    // Without a Content-Length the body is everything up to the close; with one, fewer bytes throw
    // and extra ones are cut off.
    reply.body = rest;
    if (auto length = reply.headers.find("content-length"); length != reply.headers.end()) {
      size_t expected = std::stoul(length->second);
      if (rest.size() < expected) throw std::runtime_error("truncated answer");
      reply.body.resize(expected);
    }
  }
  // The lookup by [] above adds an empty entry when the header is absent, and a body already
  // joined from its chunks no longer matches a real one. Callers therefore never see this header.
  if (reply.headers.count("transfer-encoding")) reply.headers.erase("transfer-encoding");
  return reply;
}

// ---- Sandbox ----

Sandbox::Sandbox(const std::vector<std::string>& extra_args) {
  IgnoreSigpipe();
  // Port 0 lets the system pick a free port, which is why the address must be read from the
  // output.
  std::vector<std::string> argv = {KESTRO_SANDBOX_BIN, "--host", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> envp;
  // Unlike a program started by Run, the sandbox gets the test's whole environment.
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  // With --data-dir, every change is read back from the database and compared with the state in
  // memory: a change that would be lost at a restart ends the sandbox, and the test with it.
  envp.push_back("KESTRO_SANDBOX_VERIFY_STORE=1");
  Pipe out;
  // -2 leaves the sandbox's error output on the test's own, and standard input is /dev/null.
  pid_ = Spawn(argv, envp, -1, out.write, -2, "");
  // Needed so that a sandbox that dies before announcing itself gives end of file at once instead
  // of a ten-second wait.
  out.CloseWrite();

  // The first line is the base URL; the inbox's address follows on the second, and with
  // --smtp-port the SMTP listener's on the third.
  const bool smtp = std::find(extra_args.begin(), extra_args.end(), "--smtp-port") != extra_args.end();
  auto announced = [smtp](const std::string& text) {
    return smtp ? std::count(text.begin(), text.end(), '\n') >= 3 : text.find('\n') != std::string::npos;
  };
  std::string line;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!announced(line)) {
    pollfd fd{out.read, POLLIN, 0};
    int ready = poll(&fd, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    char buffer[256];
    // The deadline, end of file and a read error all give n <= 0; the port check below then
    // decides whether enough was read.
    ssize_t n = ready > 0 ? read(out.read, buffer, sizeof buffer) : 0;
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  // With --tls-cert the sandbox serves HTTPS, which `call` does not speak; its port is known all the same.
  for (const std::string prefix : {"http://127.0.0.1:", "https://127.0.0.1:"})
    if (line.find('\n') != std::string::npos && line.starts_with(prefix)) {
      url_ = line.substr(0, line.find('\n'));
      port_ = std::atoi(url_.c_str() + prefix.size());
    }
  if (size_t at = line.find("\nSMTP: 127.0.0.1:"); at != std::string::npos)
    smtp_port_ = std::atoi(line.c_str() + at + 17);
  // The destructor does not run for an object whose constructor throws, so the child is killed and
  // reaped here.
  if (port_ <= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("kestro-sandbox did not announce its address; it printed: " + line);
  }
}

// Call this or Terminate once, while the sandbox runs: both leave pid_ at -1, which tells the
// destructor that the child is already reaped.
void Sandbox::Crash() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Sandbox::Terminate() {
  kill(pid_, SIGTERM);
  int wait_status = 0;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  pid_t done;
  // With WNOHANG waitpid gives 0 while the child still runs, so this checks every 5 ms for up to
  // ten seconds.
  while ((done = waitpid(pid_, &wait_status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  // `done` is still 0 only when the wait ran out, so a forced kill gives -1 and not 137.
  return done == 0 ? -1 : StatusOf(wait_status);
}

Sandbox::~Sandbox() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int wait_status = 0;
  // A clean stop takes milliseconds; the bound only keeps a wedged sandbox from hanging the tests.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  pid_t done;
  while ((done = waitpid(pid_, &wait_status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status, 0);
    ADD_FAILURE() << "kestro-sandbox did not stop on SIGTERM";
  } else if (StatusOf(wait_status) != 0) {
    ADD_FAILURE() << "kestro-sandbox ended with status " << StatusOf(wait_status);
  }
}

HttpReply Sandbox::call(const std::string& method, const std::string& target, const std::string& body,
                        const std::map<std::string, std::string>& headers) const {
  return HttpCall(port_, method, target, body, headers);
}

RunResult Sandbox::Run(std::vector<std::string> args) const {
  // Appended after the test's own arguments, so those must leave room for options at the end.
  args.insert(args.end(), {"--json", "--api-key", "ks_test", "--base-url", url_});
  return e2e::Run(args);
}

nlohmann::json Sandbox::Json(std::vector<std::string> args) const {
  RunResult r = Run(std::move(args));
  EXPECT_EQ(r.status, 0) << r.err;
  // EXPECT_EQ records a failure and goes on, so null is returned rather than parsing the output of
  // a failed run.
  return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
}

nlohmann::json Sandbox::journal() const {
  HttpReply reply = call("GET", "/_sandbox/requests");
  if (reply.status != 200) throw std::runtime_error("reading the journal: " + reply.body);
  return nlohmann::json::parse(reply.body);
}

void Sandbox::clearJournal() const {
  HttpReply reply = call("DELETE", "/_sandbox/requests");
  // Accepts any 2xx status: 204 / 100 is 2.
  if (reply.status / 100 != 2) throw std::runtime_error("clearing the journal: " + reply.body);
}

void Sandbox::scriptFaults(const nlohmann::json& faults) const {
  HttpReply reply = call("POST", "/_sandbox/faults", faults.dump());
  if (reply.status != 200) throw std::runtime_error("scripting faults: " + reply.body);
}

}  // namespace kestro::e2e
