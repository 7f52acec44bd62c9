/*
 * Runs the platform functions against the real system and compares hashes and signatures with
 * known answers. The file tests work in a temporary folder that their fixture makes and deletes,
 * so none depends on what another left behind. Most checks that differ only in their data are
 * tables walked by a loop, with the input or message printed on failure. Where the systems differ,
 * the expected values are chosen at compile time, while the calls under test stay the same.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/crypto.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture object and thus its own folder; the random number keeps runs at the
// same time apart. The folder is made with MakeDirs, so a fault there stops every test of this
// group in SetUp.
class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        (fs::temp_directory_path() / ("kestro-platform-" + std::to_string(std::random_device{}()))).string();
    ASSERT_TRUE(MakeDirs(dir_, 0755).ok());
  }
  void TearDown() override {
    // With an error code given, remove_all reports a failure there and does not throw out of the
    // clean-up.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return JoinPath(dir_, name); }
  std::string dir_;
};

TEST_F(PlatformFiles, ReplacesExistingFiles) {
  // Windows' plain rename refuses an existing target; both must replace it.
  const std::string a = Path("a"), b = Path("b");
  ASSERT_TRUE(WriteFile(a, "first", 0644).ok());
  ASSERT_TRUE(WriteFile(b, "second", 0644).ok());
  ASSERT_TRUE(Rename(a, b).ok());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(*ReadFile(b), "first");

  // The target already exists here, so this covers replacing a file and not just creating one.
  ASSERT_TRUE(WriteFileAtomic(b, "third\nline\n", 0600).ok());
  EXPECT_EQ(*ReadFile(b), "third\nline\n");  // bytes as given: no CR added
  // The first rename removed a, so only b may be left; a forgotten temporary would make the count
  // 2.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1) << "the temporary file stayed behind";
}

TEST_F(PlatformFiles, MissingFileReadsAsNotFound) {
  // The configuration reads a missing file as nothing stored; every other failure must reach
  // the user, so only a path that does not exist may be kNotFound.
  const std::string file = Path("f"), folder = Path("d");
  ASSERT_TRUE(WriteFile(file, "x", 0644).ok());
  ASSERT_TRUE(MakeDirs(folder, 0755).ok());
  // The second path lacks its folder as well as its file, and must still count as not found.
  const std::string missing = Path("missing.json"), belowMissing = JoinPath(Path("none"), "f.json");
  struct Case {
    Status got;
    std::string prefix;  // of the message
    ErrorKind kind;
  };
  // The last rows are failures on things that exist: a folder read as a file, a one-byte file
  // against a limit of 0, and a file where a folder is wanted. None of them may look like a
  // missing file.
  const Case cases[] = {
      {ReadFile(missing).status(), "open " + missing + ": ", ErrorKind::kNotFound},
      {ReadFile(belowMissing).status(), "open " + belowMissing + ": ", ErrorKind::kNotFound},
      {ReadRegularFile(missing, 1024).status(), "open " + missing + ": ", ErrorKind::kNotFound},
      {WriteFile(belowMissing, "", 0644), "open " + belowMissing + ": ", ErrorKind::kNotFound},
      {Remove(missing), "remove " + missing + ": ", ErrorKind::kNotFound},
      {RealPath(missing).status(), "realpath " + missing + ": ", ErrorKind::kNotFound},
      {CheckPrivate(missing, false), "stat " + missing + ": ", ErrorKind::kNotFound},
      {CheckPrivate(belowMissing, true), "stat " + belowMissing + ": ", ErrorKind::kNotFound},
      {ReadRegularFile(folder, 1024).status(), "read " + folder + ": ", ErrorKind::kOther},
      {ReadRegularFile(file, 0).status(), "read " + file + ": larger than", ErrorKind::kOther},
      {MakeDirs(file, 0755), "mkdir " + file + ": ", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.prefix;
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole message. The system's own text after it is left open.
    EXPECT_EQ(c.got.message().rfind(c.prefix, 0), 0u) << c.got.message();
    EXPECT_EQ(c.got.kind(), c.kind) << c.got.message();
    EXPECT_EQ(c.got.Wrap("context").kind(), c.kind) << c.got.message();  // context keeps the kind
  }
  // What the user made alone is theirs.
  ASSERT_TRUE(Chmod(folder, 0700).ok());
  // Neither mode lets the group or others write, which is what CheckPrivate looks at on POSIX
  // systems.
  ASSERT_TRUE(Chmod(file, 0600).ok());
  EXPECT_TRUE(CheckPrivate(folder, true).ok());
  EXPECT_TRUE(CheckPrivate(file, false).ok());
  // A refusal is no missing file. An administrator is refused nothing here, so the row holds
  // only where the system refuses.
  ASSERT_TRUE(Chmod(file, 0444).ok());
  if (Status s = WriteFile(file, "y", 0644); !s) {
    EXPECT_EQ(s.kind(), ErrorKind::kOther) << s.message();
  }
  ASSERT_TRUE(Chmod(file, 0644).ok());
}

TEST_F(PlatformFiles, DirectoriesAndRemoval) {
  const std::string nested = JoinPath(Path("x"), "y");
  ASSERT_TRUE(MakeDirs(nested, 0755).ok());
  EXPECT_TRUE(IsDirectory(nested));
  const std::string file = JoinPath(nested, "f");
  ASSERT_TRUE(WriteFile(file, "", 0644).ok());
  EXPECT_FALSE(IsDirectory(file));
  // A file in the place of the folder is an error, whereas an existing folder would be a success.
  EXPECT_FALSE(MakeDirs(file, 0755).ok());
  ASSERT_TRUE(Remove(file).ok());
  EXPECT_FALSE(fs::exists(file));
  // The folder is empty by now, as Remove requires. The second call must fail because the name is
  // gone.
  ASSERT_TRUE(Remove(nested).ok());
  EXPECT_FALSE(Remove(nested).ok());
}

TEST_F(PlatformFiles, RealPathAndExecutable) {
  const std::string file = Path("f");
  ASSERT_TRUE(WriteFile(file, "", 0644).ok());
  auto real = RealPath(file);
  ASSERT_TRUE(real.ok()) << real.message();
  // The temporary folder may itself be reached through a link, so the resolved text can differ
  // from the path given. The last name and the identity of the file are compared instead.
  EXPECT_EQ(fs::path(*real).filename(), "f");
  EXPECT_TRUE(fs::equivalent(*real, file));
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.message();
  EXPECT_TRUE(fs::exists(*self));
}

TEST(PlatformPaths, JoinAndDirName) {
  struct Case {
    std::string path, dir;
  };
  const std::vector<Case> cases = {
      {"file", "."},
#ifdef _WIN32
      {"C:\\Users\\me\\config.json", "C:\\Users\\me"},
      {"C:\\config.json", "C:\\"},
      {"C:/Users/me/config.json", "C:/Users/me"},
#else
      {"/home/me/config.json", "/home/me"},
      {"/config.json", "/"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
  const std::string sep(1, PathSeparator());
  EXPECT_EQ(JoinPath("a", "b"), "a" + sep + "b");
  // A separator already there is not doubled.
  EXPECT_EQ(JoinPath("a" + sep, "b"), "a" + sep + "b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(PlatformPaths, CleanPath) {
  // The paths need not exist: the expected results follow from the text alone. In "../a/../.." the
  // second ".." cancels "a" and the third has nothing to cancel, which leaves "../..". At the root
  // a surplus ".." is dropped, so "/x/../.." gives "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"a/..", "."},
#ifdef _WIN32
      // "/" is a separator too; a drive or a network share in front is never folded away.
      {"C:\\data\\\\roaming\\", "C:\\data\\roaming"},
      {"C:/data/./x/../roaming", "C:\\data\\roaming"},
      {"C:\\..", "C:\\"},
      {"C:", "C:"},
      {"C:..\\x", "C:..\\x"},  // relative to the drive's current folder
      {"\\\\server\\share\\ann\\..\\x", "\\\\server\\share\\x"},
      {"\\\\server\\share\\..\\..", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"..\\a\\..\\..", "..\\.."},
#else
      {"/data//roaming/", "/data/roaming"},
      {"/data/./x/../roaming", "/data/roaming"},
      {"/x/../..", "/"},
      {"../a/../..", "../.."},
      {"a/b/", "a/b"},
      {"C:\\x\\..", "C:\\x\\.."},  // a backslash is part of a name here
#endif
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PlatformEnvironment, GetenvIsUtf8) {
  // Holds characters of two, three and four bytes in UTF-8. The last needs two UTF-16 units on
  // Windows, so a conversion unit by unit would show up here.
  const std::string value = "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x93\xA7";
#ifdef _WIN32
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KESTRO_PLATFORM_TEST", L"caf\u00e9 \u2192 \U0001F4E7"));
#else
  ASSERT_EQ(::setenv("KESTRO_PLATFORM_TEST", value.c_str(), 1), 0);
#endif
  EXPECT_EQ(Getenv("KESTRO_PLATFORM_TEST"), value);
  // Unset must stay distinct from empty in Getenv, while GetenvOr makes both the empty string.
  EXPECT_EQ(Getenv("KESTRO_PLATFORM_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(GetenvOr("KESTRO_PLATFORM_TEST_UNSET"), "");
}

#ifndef _WIN32
// The desktop-shell check reads the parent's executable name: a child of this test program
// must find this program's file name.
TEST(PlatformProcess, ParentProcessNameIsTheParentsExecutable) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok()) << self.message();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and leaves by _exit, so it neither runs the remaining tests
  // nor flushes output buffers copied from the parent. A short write shows as status 1.
  if (child == 0) {
    std::string name = ParentProcessName();
    ssize_t written = ::write(fds[1], name.data(), name.size());
    ::_exit(written == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[256];
  // The loop ends when read returns 0, which needs every write end closed. That is why the parent
  // closes its own copy first; otherwise it would wait for itself.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Zero means a normal exit with code 0; death by a signal would give another value.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, std::filesystem::path(*self).filename().string());
}
#endif

TEST(PlatformClock, NowCarriesTheOffsetInForce) {
  LocalTime now = Now();
  // A moment in November 2023, so a wrong epoch or unit is noticed.
  EXPECT_GT(now.unixSeconds, 1700000000);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  EXPECT_EQ(now.utc_offset_seconds, UtcOffsetAt(now.unixSeconds));
  // The largest offset in use is 14 hours, or 50400 seconds; a result in minutes or milliseconds
  // would not pass both this and the comparison above in a zone away from UTC.
  EXPECT_LE(std::abs(now.utc_offset_seconds), 14 * 3600);
}

TEST(PlatformHash, Sha256) {
  const std::string digest = Sha256("abc");
  ASSERT_EQ(digest.size(), 32u);
  // The digest is raw bytes, not hex text. The cast is needed because a plain char may be negative
  // and would then not equal 0xba.
  EXPECT_EQ(static_cast<unsigned char>(digest[0]), 0xbau);
  EXPECT_EQ(static_cast<unsigned char>(digest[31]), 0xadu);
  EXPECT_EQ(Sha256(std::string(1 << 20, 'x')).size(), 32u);

  // Lengths around the padding boundaries, against sha256sum.
  struct Case {
    size_t length;  // of a run of 'a'
    const char* hex;
  };
  // The padding takes at least 9 bytes of a 64-byte block: 55 + 9 = 64 still fits, while 56 needs
  // another block. 119 is 64 + 55, the same edge one block later.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {1000, "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    std::string hex;
    for (char ch : Sha256(std::string(c.length, 'a'))) {
      static const char* digits = "0123456789abcdef";
      // High half first, as in written hex. Without the cast a negative char would give a negative
      // index.
      hex += digits[static_cast<unsigned char>(ch) >> 4];
      hex += digits[static_cast<unsigned char>(ch) & 0xf];
    }
    EXPECT_EQ(hex, c.hex) << c.length;
  }
}

}  // namespace
}  // namespace kestro::platform

namespace kestro::platform {
namespace {

// Turns each pair of digits into one byte, so "ba80" gives two bytes. An odd digit at the end is
// dropped, and stoi throws if a pair does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(PlatformHash, Blake2b512) {
  EXPECT_EQ(
      Blake2b512("abc"),
      Unhex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923"));
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(PlatformSignature, Ed25519) {
  const std::string key1 = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe"
      "24655141438e7a100b");
  const std::string key2 = Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = Unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2e"
      "aeb4302a"
      "eeb00d291612bb0c00");
  EXPECT_TRUE(VerifyEd25519(key1, "", sig1));
  EXPECT_TRUE(VerifyEd25519(key2, "\x72", sig2));
  // From here on each call changes one thing from a valid set: the message, the key with its
  // message, or the length.
  EXPECT_FALSE(VerifyEd25519(key2, "\x73", sig2));
  EXPECT_FALSE(VerifyEd25519(key1, "\x72", sig2));
  // A 31-byte key, and below it a 63-byte signature, must be refused as wrong lengths.
  EXPECT_FALSE(VerifyEd25519(key2.substr(1), "\x72", sig2));
  EXPECT_FALSE(VerifyEd25519(key2, "\x72", sig2.substr(1)));
}

}  // namespace
}  // namespace kestro::platform
