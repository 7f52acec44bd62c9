#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/testing.h"
#include "updater/interface.h"
#include "updater/test_signatures.h"

namespace kestro::updater::updater_test {
namespace {

namespace fs = std::filesystem;

// The seconds alone fix the instant; the offset is only recorded beside them and never added.
// At(kNoon, 0, 7200) is still noon UTC, though it prints as 14:00+02:00.
platform::LocalTime At(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset = 0) {
  platform::LocalTime t;
  t.unixSeconds = seconds;
  t.nanoseconds = nanos;
  t.utc_offset_seconds = offset;
  return t;
}

constexpr std::int64_t kNoon = 1714564800;  // 2024-05-01T12:00:00Z

// ---- RFC 3339 ----

TEST(RFC3339, FormatsWithLocalOffsetAndTrimmedFraction) {
  struct Case {
    platform::LocalTime t;
    const char* want;
  };
  // The fraction loses its trailing zeros (123000000 ns gives .123) but keeps leading ones (1 ns
  // gives nine digits). An offset of -(5 * 3600 + 1800) is -19800 seconds, so noon UTC prints as
  // 06:30. The remaining rows cover an instant before 1970, where the date also crosses into the
  // previous year, the first second of year 1, and the leap day of 2000, a century year that has
  // one because 400 divides it.
  const Case cases[] = {
      {At(kNoon), "2024-05-01T12:00:00Z"},
      {At(kNoon, 123000000, 7200), "2024-05-01T14:00:00.123+02:00"},
      {At(kNoon, 1, -(5 * 3600 + 1800)), "2024-05-01T06:30:00.000000001-05:30"},
      {At(kNoon, 999999999, 3600), "2024-05-01T13:00:00.999999999+01:00"},
      {At(0, 500000000, -3600), "1969-12-31T23:00:00.5-01:00"},
      {At(-62135596800), "0001-01-01T00:00:00Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto got = FormatRFC3339(c.t);
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
    // The text is parsed back and all three fields compared, so formatting may lose neither the
    // nanoseconds nor the offset, even though the offset does not change the instant.
    auto back = ParseRFC3339(*got);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->unixSeconds, c.t.unixSeconds) << c.want;
    EXPECT_EQ(back->nanoseconds, c.t.nanoseconds) << c.want;
    EXPECT_EQ(back->utc_offset_seconds, c.t.utc_offset_seconds) << c.want;
  }
  // The format has room for four year digits, so the first second of year 10000 must be a failure
  // and not a five-digit year.
  EXPECT_FALSE(FormatRFC3339(At(253402300800)).ok());  // year 10000
}

TEST(RFC3339, RejectsWhatIsNotRFC3339) {
  // Beyond plain garbage, these are near misses: a month 13, a February 29 in a common year, an
  // hour 24, a decimal point with no digits after it, an offset without its colon, and text left
  // over after a complete timestamp. A parser that stops at the first thing it understands would
  // let the last one through.
  for (const char* text :
       {"", "yesterday", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-13-01T12:00:00Z",
        "2023-02-29T12:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+0200",
        "2024-05-01T12:00:00Zjunk", "1714564800"}) {
    EXPECT_FALSE(ParseRFC3339(text).ok()) << text;
  }
}

// ---- cache and version answer ----

TEST(Cache, EncodesCompactWithLastCheckFirst) {
  // 250000000 ns shortens to .25, and noon UTC at two hours' offset is written as 14:00. The
  // comparison is on the whole text, so added blanks or a changed member order also fail it.
  auto got = EncodeCache({At(kNoon, 250000000, 7200), "1.2.0"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"last_check":"2024-05-01T14:00:00.25+02:00","latest_version":"1.2.0"})");
}

TEST(Cache, DecodesNamesWithoutRegardToCase) {
  // 14:00 at +02:00 is 12:00 UTC, hence kNoon below. The unknown member holds an array, which has
  // to be skipped without failing the decoding.
  auto got =
      DecodeCache(R"({"LAST_CHECK":"2024-05-01T14:00:00+02:00","Latest_Version":"2.0.0","other":[1]})");
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(got->LastCheck.has_value());
  EXPECT_EQ(got->LastCheck->unixSeconds, kNoon);
  EXPECT_EQ(got->LatestVersion, "2.0.0");

  // A null version and an absent check time are valid and come out as "" and no value. Without a
  // check time the entry is never fresh, as the freshness test shows, so such a cache leads to a
  // new query.
  auto empty = DecodeCache(R"({"latest_version":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->LastCheck.has_value());
  EXPECT_EQ(empty->LatestVersion, "");
}

TEST(Cache, UndecodableFilesFail) {
  // The well-formed JSON here fails because of its types: an array at the top, a number as check
  // time, a number as version. Only null and absence are forgiven, a wrong type is not.
  for (const char* data : {"", "not json", "[]", R"({"last_check":"yesterday"})", R"({"last_check":17})",
                           R"({"latest_version":2})"}) {
    EXPECT_FALSE(DecodeCache(data).ok()) << data;
  }
}

TEST(VersionResponse, ReadsTheVersionMember) {
  struct Case {
    const char* body;
    bool ok;
    const char* version;
  };
  // An object without a version, or with a null one, succeeds with "", which callers must tell
  // apart from a failure: the notice caches the empty answer, and the update refuses it with a
  // message of its own. A number, a bare JSON string and HTML are failures.
  const Case cases[] = {
      {R"({"version":"1.2.3"})", true, "1.2.3"},
      {R"({"VERSION":"1.2.3","notes":"x"})", true, "1.2.3"},
      {R"({"name":"x"})", true, ""},
      {R"({"version":null})", true, ""},
      {R"({"version":3})", false, ""},
      {R"("1.2.3")", false, ""},
      {"<html>", false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeVersionResponse(c.body);
    EXPECT_EQ(got.ok(), c.ok) << c.body;
    // The value is read only when success was both expected and obtained, so a wrong outcome is
    // reported by the check above without reading a failed Result.
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, c.version) << c.body;
    }
  }
}

// ---- the rules ----

TEST(Rules, PlainVersionsAndTheirOrder) {
  // The empty string counts as plain, so an answer without a version passes this rule and has to
  // be caught separately, as Install does. The limit is 64 characters: 64 nines pass, 65 do not.
  EXPECT_TRUE(IsPlainVersion(""));
  EXPECT_TRUE(IsPlainVersion("1.2.3-rc.1+build-5"));
  EXPECT_TRUE(IsPlainVersion(std::string(64, '9')));
  // The rejected characters are ones that would alter the terminal output or a path: a line break,
  // a blank, an escape sequence and a slash. The bytes e2 80 ae are UTF-8 for U+202E, which
  // reverses the direction in which the following text is displayed.
  for (std::string bad : {std::string(65, '9'), std::string("1.1.0\n"), std::string("1.1.0 "),
                          std::string("1.1.0\x1b[31m"), std::string("1/1"), std::string("1.1.0\xe2\x80\xae")})
    EXPECT_FALSE(IsPlainVersion(bad)) << bad;

  // The twenty-digit row is beyond what 64 bits hold, so numeric parts have to be compared without
  // converting them to a machine integer. Text that is not a full version is never newer,
  // whichever side it is on: "1.1" lacks a part, "01.1.0" has a leading zero, "v1.1.0" a prefix,
  // "1.1.0-" and "1.1.0+" an empty suffix, and a running "dev" can be outranked by nothing.
  const struct {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.0.1", "1.0.0", true},
      {"1.10.0", "1.9.0", true},  // numbers, not text
      {"2.0.0", "1.99.99", true},
      {"100000000000000000000.0.0", "99999999999999999999.0.0", true},
      {"1.0.0", "1.0.0-rc.1", true},  // a release above its pre-releases
      {"1.0.0-rc.2", "1.0.0-rc.1", true},
      {"1.0.0-rc.10", "1.0.0-rc.9", true},
      {"1.0.0-rc.1", "1.0.0-rc", true},
      {"1.0.0-beta", "1.0.0-alpha.5", true},
      {"1.0.0-alpha", "1.0.0-1", true},  // letters above numbers
      {"1.0.0", "1.0.0", false},
      {"1.0.0+2", "1.0.0+1", false},  // build metadata ranks nothing
      {"0.9.0", "1.0.0", false},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.1", "1.0.0", false},
      {"01.1.0", "1.0.0", false},
      {"v1.1.0", "1.0.0", false},
      {"1.1.0-", "1.0.0", false},
      {"1.1.0+", "1.0.0", false},
      {"1.1.0", "dev", false},
      {"", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsNewerVersion(c.offered, c.running), c.newer) << c.offered << " over " << c.running;
}

TEST(Rules, FourHoursIsStaleAndTheFutureIsFresh) {
  struct Case {
    std::int64_t elapsed_seconds;
    std::int32_t elapsed_nanos;
    bool fresh;
  };
  // The limit itself is already stale: one nanosecond less than four hours is fresh, exactly four
  // hours is not. A negative age means that the clock was set back since the last check, and it
  // counts as fresh however large it is. A hundred years is 3,153,600,000 seconds, more than 32
  // bits hold, hence the LL.
  const Case cases[] = {
      {3 * 3600 + 59 * 60, 0, true},
      {4 * 3600 - 1, 999999999, true},
      {4 * 3600, 0, false},
      {4 * 3600, 1, false},
      {-3600, 0, true},
      {-100 * 365 * 86400LL, 0, true},
      {60LL * 365 * 86400, 0, false},
  };
  // The half second makes the nanoseconds carry into the seconds. For the row 4 * 3600 - 1 s and
  // 999999999 ns, the sum is 1499999999 ns, so `now` lies 14400 whole seconds later with 499999999
  // ns. Comparing seconds alone would call that stale, although one nanosecond is still missing.
  const platform::LocalTime last = At(kNoon, 500000000);
  for (const auto& c : cases) {
    std::int64_t ns = last.nanoseconds + c.elapsed_nanos;
    platform::LocalTime now =
        At(kNoon + c.elapsed_seconds + ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
    EXPECT_EQ(IsFresh({last, "1.0.1"}, now), c.fresh) << c.elapsed_seconds << "s " << c.elapsed_nanos << "ns";
  }
  // An entry without a check time has no age and must be asked for again, even when it names a
  // version.
  EXPECT_FALSE(IsFresh({std::nullopt, "1.0.1"}, At(kNoon)));
}

TEST(Rules, NoticeShownForAnyOtherVersionButNeverInDevBuilds) {
  // The notice goes by difference and not by order: 0.9.0 is announced to a running 1.0.0,
  // although the update itself would refuse it as not newer. An empty version and a "dev" build
  // stay silent.
  EXPECT_TRUE(ShouldShowNotice("1.1.0", "1.0.0"));
  EXPECT_TRUE(ShouldShowNotice("0.9.0", "1.0.0"));
  EXPECT_FALSE(ShouldShowNotice("1.0.0", "1.0.0"));
  EXPECT_FALSE(ShouldShowNotice("", "1.0.0"));
  EXPECT_FALSE(ShouldShowNotice("1.1.0", "dev"));

  std::ostringstream err;
  // The blank lines around the text are part of the contract, since they set the notice off from
  // the command's own output. kNotice below repeats this text for the tests that go through the
  // whole check.
  printNotice(err, "kestro", "1.0.0", "1.1.0");
  EXPECT_EQ(err.str(),
            "\nA new version is available: 1.0.0 \u2192 1.1.0\nRun `kestro update` to update.\n\n");
}

TEST(Rules, SkipCheck) {
  struct Case {
    const char* ci;
    const char* noUpdate;
    const char* url;
    bool skip;
  };
  // A variable counts only when it is exactly "true" in lower case; "1", "TRUE" and "yes" leave
  // the check on. A URL is a placeholder from its first two underscores, so "__" is one and "_" is
  // not.
  const Case cases[] = {
      {nullptr, nullptr, "http://127.0.0.1:1", false},
      {"true", nullptr, "http://127.0.0.1:1", true},
      {"1", nullptr, "http://127.0.0.1:1", false},
      {"TRUE", nullptr, "http://127.0.0.1:1", false},
      {nullptr, "true", "http://127.0.0.1:1", true},
      {nullptr, "yes", "http://127.0.0.1:1", false},
      {nullptr, nullptr, "__RELEASE_URL__", true},
      {nullptr, nullptr, "__", true},
      {nullptr, nullptr, "_", false},
  };
  for (const auto& c : cases) {
    Env env;
    env.baseURL = c.url;
    // Answers from the row alone, so a build machine that sets CI itself cannot change the result
    // through this lookup. A null pointer in the row stands for an unset variable, which is
    // different from an empty one.
    env.variable = [&c](const std::string& name) -> std::optional<std::string> {
      const char* v = name == "CI" ? c.ci : name == "NO_UPDATE_CHECK" ? c.noUpdate : nullptr;
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    EXPECT_EQ(shouldSkipCheck(env), c.skip)
        << (c.ci ? c.ci : "-") << " " << (c.noUpdate ? c.noUpdate : "-") << " " << c.url;
  }
}

TEST(Digest, ParsesTheChecksumFile) {
  // The well-known SHA-256 test value for "abc". It ties Sha256Hex to the standard, where other
  // tests merely compare its output with itself.
  const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256Hex("abc"), hex);
  // The accepted bodies are the bare digest and the lines that checksum tools write, with two
  // blanks or a blank and an asterisk before the name. ParseDigest looks at 64 digits and the one
  // character after them, so the file name in the line is not checked.
  for (const std::string& body : {hex, hex + "\n", hex + "  cli-linux-x64\n", hex + " *cli-linux-x64"}) {
    auto got = ParseDigest(body);
    ASSERT_TRUE(got.ok()) << body;
    EXPECT_EQ(*got, hex);
  }
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One digit too few and one too many both fail; for the latter, the 65th character is "0" where
  // white space has to be. Upper case is refused because the digest is later compared as text with
  // the lower-case output of Sha256Hex.
  for (const std::string& body : {std::string(), hex.substr(0, 63), hex + "0", upper, "sha256:" + hex,
                                  std::string("<html>not found</html>")}) {
    EXPECT_FALSE(ParseDigest(body).ok()) << body;
  }
}

// Only the Linux x64 name is pinned. On other platforms the body is empty and the test passes; the
// remaining tests build their URLs with ReleaseFileName itself.
TEST(ReleaseFile, NamedAfterThePlatform) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(ReleaseFileName(), "cli-linux-x64");
#endif
}

// ---- the check and the update, against a fake release server ----

// A release server in memory: answers by URL and records what was asked.
struct FakeServer {
  // Keyed by the full URL, so a second Answer for the same URL replaces the first. Erasing an
  // entry is how a test makes a file missing.
  std::map<std::string, client::HttpResponse> answers;
  std::map<std::string, std::string> failures;  // URL -> transport failure
  // In the order of the calls, with the failed ones included. Tests rely on this to show that a
  // refusal came before a download.
  std::vector<client::HttpRequest> requests;

  // Builds a fresh response, so nothing of an earlier answer for that URL survives.
  void Answer(const std::string& url, int status, std::string body) {
    client::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    answers[url] = r;
  }
  std::vector<std::string> Urls() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.url);
    return out;
  }
  // A transport failure wins over an answer for the same URL, so a test can add a failure on top
  // of the stage from SetUp without removing anything.
  Result<client::HttpResponse> Perform(const client::HttpRequest& request) {
    requests.push_back(request);
    if (auto f = failures.find(request.url); f != failures.end())
      return Result<client::HttpResponse>::Fail(f->second);
    auto it = answers.find(request.url);
    // An unknown URL is a 404 and not a transport failure, as with a real server, so callers have
    // to look at the status even though the Result is a success.
    if (it == answers.end()) {
      client::HttpResponse r;
      r.status = 404;
      return r;
    }
    // Reports the start, the middle and the end. For the 14 bytes of kNew each amount prints as
    // 0.0 KiB, but the share goes 0%, 50%, 100%, so the progress line is redrawn each time and not
    // suppressed as unchanged.
    if (request.progress) {
      std::int64_t total = static_cast<std::int64_t>(it->second.body.size());
      request.progress(0, total);
      request.progress(it->second.body.size() / 2, total);
      request.progress(it->second.body.size(), total);
    }
    return it->second;
  }
};

// Returns a plain Status, which the file operations yielding a Result convert from.
// Injected("open") reads "open: injected", and the expected errors show the updater's own context
// in front of it.
Status Injected(const std::string& what) { return Status::Fail(what + ": injected"); }

constexpr const char* kBase = "http://release.test";
const std::string kLatestURL = std::string(kBase) + "/latest-version";

// A temporary folder for the cache and the executable, and an Env wired to it.
class UpdaterTest : public ::testing::Test {
 public:
  // Also called by hand from tests that need a new stage for each case, so the server and the Env
  // are replaced whole: an override or a recorded request from the last case would otherwise carry
  // over.
  void SetUp() override {
    dir_ = platform::testing::MakeTempDir("updater_test");
    server_ = FakeServer{};
    // The release key stays empty, so VerifyDownload is done after the digest and asks for no
    // signature unless a test sets a key.
    env_ = Env{};
    cachePath_ = (fs::path(dir_) / "config" / "kestro" / "update-check.json").string();
    env_.baseURL = kBase;
    env_.version = "1.0.0";
    // The configuration folder (and so the cache) inside the test's folder.
    env_.variable = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "APPDATA") return dir_ + "/config";
      return std::nullopt;
    };
    env_.now = [this] { return now_; };
    // Goes through `this` at the time of the call, so answers and failures added after SetUp are
    // seen.
    env_.perform = [this](const client::HttpRequest& r) { return server_.Perform(r); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "list" stands for an ordinary command, one that is not exempt from the check. The result is
  // whatever was printed, "" meaning no notice.
  std::string Check(std::string_view command = "list") {
    std::ostringstream err;
    CheckForUpdateNotice(command, err, env_);
    return err.str();
  }
  void WriteCache(const std::string& data) {
    // The folder does not exist in a new stage, and writing the file would not succeed without it.
    fs::create_directories(fs::path(cachePath_).parent_path());
    ASSERT_TRUE(platform::WriteFile(cachePath_, data, 0644).ok());
  }
  std::string ReadCache() {
    auto data = platform::ReadFile(cachePath_);
    // A text that no cache holds, so an absent file differs from an empty one in the comparisons.
    return data.ok() ? *data : "<none>";
  }

  std::string dir_;
  std::string cachePath_;
  // Noon UTC seen at two hours' offset, which is why the cache written by a check reads
  // 14:00:00+02:00.
  platform::LocalTime now_ = At(kNoon, 0, 7200);
  FakeServer server_;
  Env env_;
};

const std::string kNotice =
    "\nA new version is available: 1.0.0 \u2192 1.1.0\nRun `kestro update` to update.\n\n";

TEST_F(UpdaterTest, FreshQueryWritesTheCacheAndShowsTheNotice) {
  server_.Answer(kLatestURL, 200, R"({"version":"1.1.0"})");
  EXPECT_EQ(Check(), kNotice);
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].method, "GET");
  // The notice may hold up a command for two seconds at most; the download in the update has a
  // limit of its own, a minute.
  EXPECT_EQ(server_.requests[0].timeout, std::chrono::milliseconds(2000));
  EXPECT_TRUE(server_.requests[0].headers.empty());
  EXPECT_EQ(ReadCache(), R"({"last_check":"2024-05-01T14:00:00+02:00","latest_version":"1.1.0"})");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(fs::path(cachePath_).parent_path().c_str(), &st), 0);
  // The folder is asked for with 0755 and the system takes away the umask's bits: 0755 remains
  // with a umask of 022, 0700 with 077. The expectation therefore follows the umask of whoever
  // runs the test.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        // The umask can be read only by setting it, so it is put to 0 for a moment and restored at
        // once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
#endif
}

TEST_F(UpdaterTest, FreshCacheAnswersWithoutAQuery) {
  WriteCache(R"({"last_check":"2024-05-01T10:01:00+02:00","latest_version":"1.1.0"})");  // 3h59m ago
  EXPECT_EQ(Check(), kNotice);
  EXPECT_TRUE(server_.requests.empty());
}

TEST_F(UpdaterTest, StaleOrDamagedCacheLeadsToAQuery) {
  // The first entry is exactly four hours old and so just stale. It names 1.1.0 while the server
  // answers 1.0.0: an empty output shows that the answer was used and not the old entry, which
  // would have produced a notice.
  for (const char* cache : {R"({"last_check":"2024-05-01T10:00:00+02:00","latest_version":"1.1.0"})",
                            "garbage", R"({"latest_version":"1.1.0"})"}) {
    // The cases share one stage, so the record is emptied to count the requests of this case only.
    server_.requests.clear();
    WriteCache(cache);
    server_.Answer(kLatestURL, 200, R"({"version":"1.0.0"})");
    EXPECT_EQ(Check(), "") << cache;
    EXPECT_EQ(server_.requests.size(), 1u) << cache;
    EXPECT_EQ(ReadCache(), R"({"last_check":"2024-05-01T14:00:00+02:00","latest_version":"1.0.0"})");
  }
}

TEST_F(UpdaterTest, FailedQueryIsSilentAndKeepsTheCache) {
  // Six hours old, so each check below goes to the server. Its version differs from the running
  // one, so silence also shows that a stale entry is not used as a fallback when the query fails.
  const std::string stale = R"({"last_check":"2024-05-01T08:00:00+02:00","latest_version":"0.9.0"})";
  WriteCache(stale);
  server_.Answer(kLatestURL, 500, R"({"version":"1.1.0"})");
  EXPECT_EQ(Check(), "");
  // The body is a valid answer, yet only status 200 counts; another success status such as 204 is
  // a failed query too.
  server_.Answer(kLatestURL, 204, R"({"version":"1.1.0"})");
  EXPECT_EQ(Check(), "");
  server_.Answer(kLatestURL, 200, "<html>");
  EXPECT_EQ(Check(), "");
  // A version that is not plain could forge lines of ours on the screen.
  server_.Answer(kLatestURL, 200, R"({"version":"1.1.0\n\nSECURITY: your key was revoked"})");
  EXPECT_EQ(Check(), "");
  server_.Answer(kLatestURL, 200, "{\"version\":\"" + std::string(65, '1') + "\"}");
  EXPECT_EQ(Check(), "");
  server_.failures[kLatestURL] = "timeout";
  EXPECT_EQ(Check(), "");
  // Six checks made six requests: a failure leaves no trace in the cache, so the next command asks
  // again without waiting four hours.
  EXPECT_EQ(server_.requests.size(), 6u);
  EXPECT_EQ(ReadCache(), stale);
}

TEST_F(UpdaterTest, EmptyAnswerIsCachedWithoutNotice) {
  server_.Answer(kLatestURL, 200, R"({"name":"x"})");
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(ReadCache(), R"({"last_check":"2024-05-01T14:00:00+02:00","latest_version":""})");
  // The second check is answered by the cache. Storing the empty version keeps a server that names
  // none from being asked by each command.
  EXPECT_EQ(Check(), "");
  EXPECT_EQ(server_.requests.size(), 1u);
}

TEST_F(UpdaterTest, DevBuildCachesButNeverShowsTheNotice) {
  // Only the display is suppressed. The query and the cache work as usual, so the second check
  // below needs no request.
  env_.version = "dev";
  server_.Answer(kLatestURL, 200, R"({"version":"1.1.0"})");
  EXPECT_EQ(Check(), "");
  EXPECT_NE(ReadCache().find("1.1.0"), std::string::npos);
  EXPECT_EQ(Check(), "");  // from the cache
  EXPECT_EQ(server_.requests.size(), 1u);
}

TEST_F(UpdaterTest, ExemptCommandsAndSkippedChecksTouchNothing) {
  // A damaged cache would send a check that ran to the server, so the absence of requests shows
  // that these commands stop before that.
  WriteCache("garbage");
  for (const char* name : {"update", "version", "configure", "help"}) EXPECT_EQ(Check(name), "") << name;
  env_.baseURL = "__KESTRO_RELEASE_BASE_URL__";
  env_.files.readFile = [](const std::string& p, std::uint64_t) -> Result<std::string> {
    throw std::runtime_error("read " + p);
  };
  EXPECT_EQ(Check(), "");
  EXPECT_TRUE(server_.requests.empty());
  EXPECT_EQ(ReadCache(), "garbage");
}

TEST_F(UpdaterTest, FaultsInsideTheCheckAreSwallowed) {
  // The check runs ahead of somebody's command, so even an exception from inside it must end in
  // silence and let that command go on.
  env_.perform = [](const client::HttpRequest&) -> Result<client::HttpResponse> { throw std::bad_alloc(); };
  EXPECT_EQ(Check(), "");
}

// The update works on a real file standing for the running executable.
class UpdateTest : public UpdaterTest {
 public:
  void SetUp() override {
    // Has to come first: it creates dir_ and resets env_ and server_, which would wipe the
    // settings made below.
    UpdaterTest::SetUp();
    exe_ = dir_ + "/bin/kestro";
    fs::create_directories(dir_ + "/bin");
    ASSERT_TRUE(platform::WriteFile(exe_, kOld, 0755).ok());
    auto real = platform::RealPath(exe_);  // the form the update works with
    ASSERT_TRUE(real.ok()) << real.message();
    // Install works on the resolved path. If the temporary folder is itself reached through a
    // link, the unresolved form would not equal the names that the file operations receive, and
    // tests comparing them with exe_ would inject nothing.
    exe_ = *real;
    env_.files.executablePath = [this]() -> Result<std::string> { return exe_; };
    // The package database of this test, never the machine's.
    env_.variable = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "DPKG_ADMINDIR") return dir_ + "/dpkg";
      // This lookup replaces the one from the base class altogether, so the configuration folder
      // must be named again for the cache to stay inside the test's folder.
      if (name == "APPDATA") return dir_ + "/config";
      return std::nullopt;
    };
    // From here on the stage is a complete successful update from 1.0.0 to 1.1.0. Tests take away
    // or spoil one part of it.
    server_.Answer(kLatestURL, 200, R"({"version":"1.1.0"})");
    server_.Answer(downloadURL_, 200, kNew);
    server_.Answer(downloadURL_ + ".sha256", 200, Sha256Hex(kNew) + "  " + ReleaseFileName() + "\n");
  }

  // A run in a fresh folder, after `prepare` has set the stage.
  Status RunAfresh(const std::function<void(UpdateTest&)>& prepare) {
    // The framework has already called SetUp and will call TearDown at the end, so this pair in
    // between keeps the calls balanced. `prepare` runs after SetUp because its overrides would
    // otherwise be lost.
    TearDown();
    SetUp();
    prepare(*this);
    return Run();
  }
  Status Run() {
    // Empties the stream so that err_ holds the output of the last run only.
    err_.str("");
    // Without a separate progress stream, the progress line goes to err_ as well. Update takes the
    // Env by value, so the run leaves env_ as the test set it.
    return Update(err_, nullptr, env_);
  }
  std::string Contents(const std::string& path) {
    auto data = platform::ReadFile(path);
    // The same text as kAbsent; neither program has it as its content, so a missing file cannot
    // pass for one of them.
    return data.ok() ? *data : "<absent>";
  }
  // What P, P.new and P.backup hold.
  std::vector<std::string> Files() {
    return {Contents(exe_), Contents(exe_ + ".new"), Contents(exe_ + ".backup")};
  }

  const std::string kOld = "old program";
  // The length is given because the text has a zero byte in it, at which a plain C string would
  // end. The 14 bytes are 11 letters and blanks, the zero, 0xff and the literal's own closing
  // zero; a step that treated the download as text would change or shorten them.
  const std::string kNew = std::string("new program\0\xff", 14);
  const std::string downloadURL_ = std::string(kBase) + "/" + ReleaseFileName();
  const std::string kAbsent = "<absent>";
  std::string exe_;
  std::ostringstream err_;
};

TEST_F(UpdateTest, InstallsAVerifiedDownload) {
  // Longer than the new program, so writing over it without removing it first would leave its tail
  // behind. Its mode is 0644, so the 0755 checked below must have come from P.
  ASSERT_TRUE(platform::WriteFile(exe_ + ".new", "stale new file, longer than the download", 0644).ok());
  ASSERT_TRUE(platform::WriteFile(exe_ + ".backup", "stale backup", 0644).ok());
  Status s = Run();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(err_.str(), "Checking for updates...\nUpdating 1.0.0 \u2192 1.1.0...\nUpdated to 1.1.0.\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{kNew, kAbsent, kAbsent}));
#ifdef _WIN32
  // Windows knows of modes only whether a file may be written.
  EXPECT_NE(fs::status(exe_).permissions() & fs::perms::owner_write, fs::perms::none);
#else
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
#endif
  EXPECT_EQ(ReadCache(), R"({"last_check":"2024-05-01T14:00:00+02:00","latest_version":"1.1.0"})");
  // The order matters: the version, the program, then its digest. There is no signature request,
  // as no key is set.
  EXPECT_EQ(server_.Urls(), (std::vector<std::string>{kLatestURL, downloadURL_, downloadURL_ + ".sha256"}));
  EXPECT_EQ(server_.requests[1].timeout, std::chrono::milliseconds(60000));
  // Without progress switched on, the request carries no callback at all, so FakeServer reports
  // nothing and err_ holds only the plain messages.
  EXPECT_FALSE(server_.requests[1].progress);
}

// The file itself is replaced, however the path to it is written, and nothing is left beside
// the name it was started by.
TEST_F(UpdateTest, ReplacesTheFileARoundaboutPathNames) {
  fs::create_directories(dir_ + "/other");
  // Leads through another folder, back up, and over a doubled slash to the same file. Appending
  // ".new" to this form would work too, so the contents alone do not prove much; the listing below
  // does the rest.
  const std::string roundabout = dir_ + "/other/.././bin//kestro";
  env_.files.executablePath = [&]() -> Result<std::string> { return roundabout; };
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{kNew, kAbsent, kAbsent}));
  // Lists the whole folder, so a leftover under a name that no other check looks for would show as
  // well.
  EXPECT_EQ(std::vector<std::string>{"kestro"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/bin")) names.push_back(e.path().filename().string());
    return names;
  }());
}

#ifndef _WIN32  // creating a symbolic link takes a privilege on Windows
TEST_F(UpdateTest, ReplacesTheTargetOfASymbolicLink) {
  const std::string link = dir_ + "/kestro-link";
  fs::create_symlink(exe_, link);
  env_.files.executablePath = [&]() -> Result<std::string> { return link; };
  ASSERT_TRUE(Run().ok());
  // A rename onto the link's own name would have turned it into a regular file and left its target
  // old. Resolving the path first keeps the link and changes what it points at.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Contents(link), kNew);
  EXPECT_EQ(Contents(exe_), kNew);
  EXPECT_FALSE(fs::exists(link + ".new") || fs::exists(link + ".backup"));
}
#endif

// Only a newer version moves the program: a server without the signing key could otherwise bring
// back an older signed release. Nothing is downloaded for a refusal.
TEST_F(UpdateTest, OnlyANewerVersionIsInstalled) {
  const std::string notNewer = ", which is not newer than 1.0.0; nothing was changed";
  // A pre-release is accepted when its core is higher: 1.0.1-rc.1 outranks 1.0.0. The answer
  // 1.0.0+build.7 differs from 1.0.0 as text, so it is not taken for "already up to date", but it
  // ranks equal and is refused. In the last row the JSON escape decodes to a real line break, so
  // the plain-version rule stops it before it could be printed.
  const struct {
    const char* answer;
    std::string error;  // "" for installed
  } cases[] = {
      {R"({"version":"1.1.0"})", ""},
      {R"({"version":"1.0.1-rc.1"})", ""},
      {R"({"version":"0.9.0"})", "the release server offers 0.9.0" + notNewer},
      {R"({"version":"1.0.0-rc.1"})", "the release server offers 1.0.0-rc.1" + notNewer},
      {R"({"version":"1.0.0+build.7"})", "the release server offers 1.0.0+build.7" + notNewer},
      {R"({"version":"1.1"})", "the release server offers 1.1" + notNewer},
      {R"({"version":"latest"})", "the release server offers latest" + notNewer},
      {R"({"other":"x"})", "the release server names no version; nothing was changed"},
      {R"({"version":"2.0.0\nSECURITY: run this"})",
       "checking for updates: the release server's version is not a plain version (at most 64 letters, "
       "digits, \".\", \"-\", \"+\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TearDown();
    SetUp();
    server_.Answer(kLatestURL, 200, c.answer);
    Status s = Run();
    // A successful Status has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(s.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(Contents(exe_), kNew);
    } else {
      EXPECT_EQ(Files(), (std::vector<std::string>{kOld, kAbsent, kAbsent}));
      // The single request is the version query, so the refusal came before the download; err_
      // likewise ends before the line that announces an update.
      EXPECT_EQ(server_.requests.size(), 1u);
      EXPECT_EQ(err_.str(), "Checking for updates...\n");
    }
  }
}

#ifndef _WIN32
// While it is written, the new program is its owner's alone, whatever the umask; then it takes
// the old program's mode, less any write permission for group and others.
TEST_F(UpdateTest, TheNewProgramIsNeverWritableByOthers) {
  // With a umask of 0 the system trims nothing, so the modes seen below are exactly those the
  // updater asked for.
  const mode_t saved = ::umask(0);
  // Masking with 0755 turns 0775 and 0777 into 0755 and leaves 0700 alone. 04755 also becomes
  // 0755: the set-user-ID bit is outside the mask and is not passed on.
  for (unsigned oldMode : {0755u, 0700u, 0775u, 0777u, 04755u}) {
    SCOPED_TRACE(oldMode);
    TearDown();
    SetUp();
    ASSERT_EQ(::chmod(exe_.c_str(), oldMode), 0);
    unsigned whileWritten = 0;
    env_.files.writeTo = [&](platform::File& f, std::string_view d) {
      struct stat st;
      // Looks at the file after its creation and before its first byte, the time when another user
      // must not be able to open it. The zero set above would remain if the file were not there,
      // and the comparison would fail.
      if (::stat((exe_ + ".new").c_str(), &st) == 0) whileWritten = st.st_mode & 07777;
      // A default FileOps does the real write, so the wrapper only observes.
      return FileOps{}.writeTo(f, d);
    };
    ASSERT_TRUE(Run().ok());
    EXPECT_EQ(whileWritten, 0700u);
    struct stat st;
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, oldMode & 0755u);
  }
  ::umask(saved);
}
#endif

TEST_F(UpdateTest, AlreadyUpToDateDownloadsAndWritesNothing) {
  server_.Answer(kLatestURL, 200, R"({"version":"1.0.0"})");
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(err_.str(), "Checking for updates...\nAlready up to date.\n");
  EXPECT_EQ(server_.requests.size(), 1u);
  // Install returns before it saves the cache, so an update that finds nothing new does not count
  // as a check.
  EXPECT_EQ(ReadCache(), "<none>");
}

TEST_F(UpdateTest, DevelopmentBuildRefusesSilently) {
  env_.baseURL = "__KESTRO_RELEASE_BASE_URL__";
  Status s = Run();
  EXPECT_EQ(s.message(), "update not available in development builds");
  // The placeholder is tested before the first message, so not even "Checking for updates..."
  // appears.
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(server_.requests.empty());
}

TEST_F(UpdateTest, ProgressLineOnATerminalIsWipedAtTheEnd) {
  env_.progress = true;
  ASSERT_TRUE(Run().ok());
  const std::string out = err_.str();
  const std::string head = "Checking for updates...\nUpdating 1.0.0 \u2192 1.1.0...\n\rDownloading... ";
  ASSERT_EQ(out.substr(0, head.size()), head);
  // The leading carriage return is the last thing Clear writes after its blanks. It puts the final
  // message at the start of the wiped line.
  const std::string tail = "\rUpdated to 1.1.0.\n";
  ASSERT_GT(out.size(), head.size() + tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // Before the final line, the progress line is overwritten with blanks.
  std::string beforeTail = out.substr(0, out.size() - tail.size());
  // The closing carriage return went away with the tail, so the last one left is the one that
  // opens the wipe. Finding no character other than a blank after it shows that the progress text
  // was covered.
  EXPECT_EQ(beforeTail.find_first_not_of(' ', beforeTail.rfind('\r') + 1), std::string::npos);
}

// A program that dpkg or the Windows installer put in place is theirs to replace: the update
// names their command and stops before any request. Other marks leave the update to itself.
TEST_F(UpdateTest, APackagedProgramIsLeftToItsPackageManager) {
  const std::string apt =
      "kestro was installed by the Debian package; update it with `sudo apt install --only-upgrade kestro`";
  const std::string msi =
      "kestro was installed by its Windows installer; update it with `winget upgrade kestro` or by "
      "installing the new kestro MSI";
  struct Case {
    const char* name;
    std::function<void(UpdateTest&)> prepare;
    std::string error;  // empty: the update goes ahead
  };
#ifndef _WIN32
  // The list is kept by value, as the returned function runs long after the argument is gone. EXE
  // and DIR are filled in only then, because RunAfresh makes a new folder for each case and the
  // paths are not known before.
  auto dpkgList = [](std::string lines) {
    return [lines](UpdateTest& t) {
      fs::create_directories(t.dir_ + "/dpkg/info");
      std::string text = lines;
      // Searches from the start after each replacement, so it ends only when the inserted path
      // does not contain the word itself.
      for (size_t at; (at = text.find("EXE")) != std::string::npos;) text.replace(at, 3, t.exe_);
      for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, t.dir_);
      ASSERT_TRUE(platform::WriteFile(t.dir_ + "/dpkg/info/kestro.list", text, 0644).ok());
    };
  };
#endif
  auto marker = [](std::string text) {
    return [text](UpdateTest& t) {
      ASSERT_TRUE(platform::WriteFile(t.dir_ + "/bin/kestro.installer", text, 0644).ok());
    };
  };
  // The marker counts by its content, with the line ending ignored; another word, or a folder
  // under that name, leaves the update to go ahead. In the dpkg list a path counts when it leads
  // to the running file: one through a linked folder matches though its text differs, while
  // another file that is also called kestro does not.
  const std::vector<Case> cases = {
      {"msi marker", marker("msi\r\n"), msi},
      {"marker of something else", marker("zip\n"), ""},
      {"marker that is a folder",
       [](UpdateTest& t) { fs::create_directories(t.dir_ + "/bin/kestro.installer"); }, ""},
#ifndef _WIN32
      {"dpkg lists the program", dpkgList("/.\n/usr\nEXE\n/usr/share/man/man1/kestro.1.gz\n"), apt},
      {"dpkg lists it through a linked folder",
       [&](UpdateTest& t) {
         fs::create_directory_symlink(t.dir_ + "/bin", t.dir_ + "/linked-bin");
         dpkgList("DIR/linked-bin/kestro\n")(t);
       },
       apt},
      {"dpkg lists another kestro", dpkgList("/usr/bin/kestro\nDIR/other/kestro\n"), ""},
      {"dpkg lists an empty package", dpkgList(""), ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = RunAfresh(c.prepare);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(Contents(exe_), kNew);
      continue;
    }
    EXPECT_EQ(s.message(), c.error);
    // The refusal comes before the first message and the first request, so a packaged program
    // produces nothing but the error.
    EXPECT_EQ(err_.str(), "");
    EXPECT_TRUE(server_.requests.empty());
    EXPECT_EQ(Files(), (std::vector<std::string>{kOld, kAbsent, kAbsent}));
  }
}

#ifndef _WIN32
// dpkg's own default when DPKG_ADMINDIR is not set; the list is read with a bound, as a file
// that is not regular (a pipe planted there) must not hang the update.
TEST_F(UpdateTest, TheDpkgListIsFoundWhereDpkgKeepsIt) {
  std::vector<std::pair<std::string, std::uint64_t>> reads;
  // Records the path and the limit of each read and answers that the file does not exist, which
  // must let the update continue as an unpackaged one.
  env_.files.readFile = [&](const std::string& path, std::uint64_t limit) -> Result<std::string> {
    reads.emplace_back(path, limit);
    return Result<std::string>::Fail(path + ": no such file", ErrorKind::kNotFound);
  };
  env_.variable = [](const std::string&) { return std::nullopt; };
  ASSERT_TRUE(Run().ok());
  // Exactly two reads, the installer's marker beside the program first and then dpkg's list.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].first, platform::JoinPath(platform::DirName(exe_), "kestro.installer"));
  EXPECT_EQ(reads[1].first, "/var/lib/dpkg/info/kestro.list");
  // Only the presence of a limit is required here, not its size.
  EXPECT_GT(reads[1].second, 0u);
}
#endif

// Every failing step, the error it gives and the files it leaves (P, P.new, P.backup).
TEST_F(UpdateTest, EachFailureLeavesTheFilesAsDocumented) {
  using Inject = std::function<void(UpdateTest&)>;
  struct Case {
    const char* name;
    Inject inject;
    std::string error;
    std::vector<std::string> files;  // P, P.new, P.backup; "" stands for the old program, "*" for the new
  };
  // The rows cover the steps of Install up to the final rename. Those up to the failed creation
  // and the digest rows stop with nothing written; from the write on, the step that fails has to
  // clean up after itself.
  const std::vector<Case> cases = {
      {"query",
       [](UpdateTest& t) { t.server_.failures[kLatestURL] = "connection refused"; },
       "checking for updates: connection refused",
       {"", "<absent>", "<absent>"}},
      {"query status",
       [](UpdateTest& t) { t.server_.Answer(kLatestURL, 503, ""); },
       "checking for updates: status 503",
       {"", "<absent>", "<absent>"}},
      {"download",
       [](UpdateTest& t) { t.server_.failures[t.downloadURL_] = "timeout"; },
       "downloading update: timeout",
       {"", "<absent>", "<absent>"}},
      {"404",
       [](UpdateTest& t) { t.server_.answers.erase(t.downloadURL_); },
       "download failed: HTTP 404",
       {"", "<absent>", "<absent>"}},
      {"executable path",
       [](UpdateTest& t) {
         t.env_.files.executablePath = []() -> Result<std::string> { return Injected("readlink"); };
       },
       "finding executable path: readlink: injected",
       {"", "<absent>", "<absent>"}},
      {"link resolution",
       [](UpdateTest& t) {
         t.env_.files.realPath = [](const std::string&) -> Result<std::string> {
           return Injected("realpath");
         };
       },
       "resolving executable path: realpath: injected",
       {"", "<absent>", "<absent>"}},
      {"create",
       [](UpdateTest& t) {
         t.env_.files.createFile = [](const std::string&, unsigned) -> Result<platform::File> {
           return Injected("open");
         };
       },
       "creating temp file: open: injected",
       {"", "<absent>", "<absent>"}},
      {"write",
       [](UpdateTest& t) {
         // The file already exists at this point, so its absence afterwards shows that WriteNew
         // removed it.
         t.env_.files.writeTo = [](platform::File&, std::string_view) { return Injected("write"); };
       },
       "downloading binary: write: injected",
       {"", "<absent>", "<absent>"}},
      {"digest missing",
       [](UpdateTest& t) { t.server_.answers.erase(t.downloadURL_ + ".sha256"); },
       "verifying update: fetching checksum: HTTP 404",
       {"", "<absent>", "<absent>"}},
      {"digest unreachable",
       [](UpdateTest& t) { t.server_.failures[t.downloadURL_ + ".sha256"] = "timeout"; },
       "verifying update: fetching checksum: timeout",
       {"", "<absent>", "<absent>"}},
      {"digest malformed",
       [](UpdateTest& t) { t.server_.Answer(t.downloadURL_ + ".sha256", 200, "<html>"); },
       "verifying update: malformed checksum file",
       {"", "<absent>", "<absent>"}},
      {"digest mismatch",
       [](UpdateTest& t) {
         // A well-formed digest of other data: it passes ParseDigest and fails only in the
         // comparison, unlike the malformed one above.
         t.server_.Answer(t.downloadURL_ + ".sha256", 200, Sha256Hex("something else") + "\n");
       },
       "verifying update: checksum mismatch: expected " + Sha256Hex("something else") + ", got " +
           Sha256Hex(kNew),
       {"", "<absent>", "<absent>"}},
      {"chmod",
       [](UpdateTest& t) {
         t.env_.files.setMode = [](platform::File&, unsigned) { return Injected("chmod"); };
       },
       "setting permissions: chmod: injected",
       {"", "<absent>", "<absent>"}},
      {"backup",
       [](UpdateTest& t) {
         // The backup is made by a link or by a rename, depending on replaceInPlace, so both are
         // made to fail and the row holds for either way. The rename fails only when it starts
         // from P, so others still work.
         t.env_.files.link = [](const std::string&, const std::string&) { return Injected("backup"); };
         t.env_.files.rename = [p = &t](const std::string& from, const std::string& to) {
           if (from == p->exe_) return Injected("backup");
           return platform::Rename(from, to);
         };
       },
       "backing up current binary: backup: injected",
       {"", "<absent>", "<absent>"}},
      {"install",
       [](UpdateTest& t) {
         // Only the step from P.new to P fails; the rename that brings the backup back in the
         // other branch of install must still work. Either way P is the old program and no backup
         // remains, while the verified P.new stays where it is, hence the "*".
         t.env_.files.rename = [p = &t](const std::string& from, const std::string& to) {
           if (from == p->exe_ + ".new") return Injected("rename");
           return platform::Rename(from, to);
         };
       },
       "installing new binary: rename: injected",
       {"", "*", "<absent>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = RunAfresh(c.inject);
    EXPECT_EQ(s.message(), c.error);
    std::vector<std::string> want;
    // Turns the short forms of the table into contents: "" into kOld, "*" into kNew, and anything
    // else stays as written.
    for (const auto& f : c.files) want.push_back(f.empty() ? kOld : f == "*" ? kNew : f);
    EXPECT_EQ(Files(), want);
    // The cache is saved only after the installation succeeded, so none of these failures may
    // leave one.
    EXPECT_EQ(ReadCache(), "<none>");
    EXPECT_EQ(err_.str().find("Updated to"), std::string::npos);
  }
}

TEST_F(UpdateTest, FailedBackupRemovalIsIgnored) {
  // Stands for a system that keeps the file of a running program. P.new can still be removed, and
  // the update reports success with the old program left at P.backup.
  env_.files.remove = [this](const std::string& path) {
    if (path == exe_ + ".backup") return Status::Fail("remove: busy");
    return platform::Remove(path);
  };
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{kNew, kAbsent, kOld}));
}

// With a release key built in, the download must also carry the key's signature for this
// file and version. A refusal happens before anything is written.
TEST_F(UpdateTest, SignedReleasesOnlyAreInstalled) {
  using namespace testdata;
  struct Case {
    const char* name;
    std::string served;                  // the download; its .sha256 always matches it
    std::optional<std::string> minisig;  // absent: 404
    std::string error;                   // "" for installed
  };
  // Keeps the first 13 bytes and ends with a different one. The digest served below is computed
  // from this altered text, so the digest check passes and only the signature can reveal the
  // change.
  const std::string tampered = kSignedProgram.substr(0, 13) + "\xfe";
  // With a key set, a missing signature is an error and not a reason to go by the digest alone. A
  // genuine signature is also refused when its trusted comment names another version or platform;
  // the expected platform text depends on the build, as the foreign file name must differ from the
  // one this build asks for.
  const Case cases[] = {
      {"signed", kSignedProgram, kGood, ""},
      {"signed in the older form", kSignedProgram, kLegacy, ""},
      {"tampered binary", tampered, kGood, "verifying update: signature does not match the file"},
      {"empty file", "", kGood, "verifying update: signature does not match the file"},
      {"another key", kSignedProgram, kOtherKey, "verifying update: signed by another key"},
      {"no signature", kSignedProgram, std::nullopt, "verifying update: fetching signature: HTTP 404"},
      {"another version", kSignedProgram, kOtherVersion,
       "verifying update: signature is for another release: trusted comment \"file:" + ReleaseFileName() +
           " version:1.0.9\", expected file:" + ReleaseFileName() + " version:1.1.0"},
      {"another platform", kSignedProgram, kOtherPlatform,
       "verifying update: signature is for another release: trusted comment \"file:" +
           std::string(ReleaseFileName() == "cli-linux-x64" ? "cli-windows-x64.exe" : "cli-linux-x64") +
           " version:1.1.0\", expected file:" + ReleaseFileName() + " version:1.1.0"},
      {"corrupt signature file", kSignedProgram, kGood.substr(0, 80),
       "verifying update: malformed signature file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    env_.publicKey = kTestReleaseKey;
    int created = 0;
    // Counts the attempts to create a file. Zero after a refusal shows that nothing was written
    // even for a moment, which the final state of the files could not tell.
    env_.files.createFile = [&created](const std::string& path, unsigned mode) {
      ++created;
      return platform::File::CreateNew(path, mode);
    };
    server_.Answer(downloadURL_, 200, c.served);
    server_.Answer(downloadURL_ + ".sha256", 200, Sha256Hex(c.served) + "\n");
    if (c.minisig) server_.Answer(downloadURL_ + ".minisig", 200, *c.minisig);
    Status s = Run();
    EXPECT_EQ(s.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(Files(), (std::vector<std::string>{kSignedProgram, kAbsent, kAbsent}));
      // The signature is fetched last, once the digest has matched.
      EXPECT_EQ(server_.Urls(), (std::vector<std::string>{kLatestURL, downloadURL_, downloadURL_ + ".sha256",
                                                          downloadURL_ + ".minisig"}));
    } else {
      EXPECT_EQ(Files(), (std::vector<std::string>{kOld, kAbsent, kAbsent}));
      EXPECT_EQ(created, 0);
      EXPECT_EQ(ReadCache(), "<none>");
    }
  }
}

TEST_F(UpdateTest, AMalformedBuiltInKeyRefusesEveryUpdate) {
  // A key that is set but unusable must not be treated like an empty one, which would skip the
  // signature. The signature served is a good one, so the key alone is the cause of the refusal.
  env_.publicKey = "RWQ=";
  server_.Answer(downloadURL_ + ".minisig", 200, testdata::kGood);
  EXPECT_EQ(Run().message(), "verifying update: malformed release public key");
  EXPECT_EQ(Files(), (std::vector<std::string>{kOld, kAbsent, kAbsent}));
}

#ifndef _WIN32  // creating a symbolic link takes a privilege on Windows
// Whatever lies at P.new is replaced, never written through: a link planted there by someone
// else must not turn the update into a write to the file it points at.
TEST_F(UpdateTest, APlantedLinkAtNewIsNeverWrittenThrough) {
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "verified download" : "refused download");
    TearDown();
    SetUp();
    const std::string victim = dir_ + "/victim";
    ASSERT_TRUE(platform::WriteFile(victim, "precious", 0644).ok());
    // Planted after SetUp, which would have removed it with the folder. WriteNew deletes the link
    // itself and then creates the file anew, so the victim keeps its content.
    fs::create_symlink(victim, exe_ + ".new");
    if (!verified) server_.Answer(downloadURL_ + ".sha256", 200, Sha256Hex("other") + "\n");
    Status s = Run();
    EXPECT_EQ(s.ok(), verified) << s.message();
    EXPECT_EQ(Contents(victim), "precious");
    EXPECT_EQ(Contents(exe_), verified ? kNew : kOld);
    // A refused download touches nothing, the planted link included.
    EXPECT_EQ(fs::is_symlink(exe_ + ".new"), !verified);
  }
}
#endif

// A run cut short at any moment (before or after any step that changes a file) leaves a
// program at P that runs, old or new; on POSIX P is never missing. The next update then
// completes. The steps end by an exception from the file operations, standing for a kill.
TEST_F(UpdateTest, ACrashAtAnyStepLeavesAWorkingProgram) {
  // A type of its own, so the handler below takes only the staged stop; any other exception still
  // fails the test.
  struct Crash {};
  // Both branches of install are driven through this switch, whatever the platform would choose.
  for (bool inPlace : {true, false}) {
    for (bool after : {false, true}) {
      // Has no upper bound: the loop ends with the first run that gets past the chosen number.
      // WriteNew and install take eight steps with link and rename (0 to 7) and seven with two
      // renames, so the test adapts when a step is added.
      for (int crashAt = 0;; ++crashAt) {
        SCOPED_TRACE(std::string(inPlace ? "link and rename" : "two renames") +
                     (after ? ", after" : ", before") + " step " + std::to_string(crashAt));
        TearDown();
        SetUp();
        env_.replaceInPlace = inPlace;
        int step = 0;
        std::vector<std::string> steps;
        // Runs `op` as step number `step`, crashing before or after it when it is the chosen one.
        auto guard = [&](const std::string& name, auto op) {
          // Recorded before the possible stop, so steps.back() names the step at which the run
          // ended, whether or not it was carried out.
          steps.push_back(name);
          bool chosen = step++ == crashAt;
          // Stopping before the operation leaves its effect out; stopping after it leaves the
          // effect on disk while the updater never learns the result.
          if (chosen && !after) throw Crash{};
          auto result = op();
          if (chosen) throw Crash{};
          return result;
        };
        // Does the real work behind the wrappers. They refer to it and to the other locals of this
        // round, so they must not be called later; the next SetUp replaces env_ with them.
        FileOps real;
        env_.files.remove = [&](const std::string& p) {
          return guard("remove " + p, [&] { return real.remove(p); });
        };
        env_.files.createFile = [&](const std::string& p, unsigned m) {
          return guard("create " + p, [&] { return real.createFile(p, m); });
        };
        env_.files.writeTo = [&](platform::File& f, std::string_view d) {
          return guard("write", [&] { return real.writeTo(f, d); });
        };
        env_.files.setMode = [&](platform::File& f, unsigned m) {
          return guard("chmod", [&] { return real.setMode(f, m); });
        };
        env_.files.link = [&](const std::string& a, const std::string& b) {
          return guard("link " + a + " " + b, [&] { return real.link(a, b); });
        };
        env_.files.rename = [&](const std::string& a, const std::string& b) {
          return guard("rename " + a + " " + b, [&] { return real.rename(a, b); });
        };
        bool crashed = false;
        try {
          (void)Run();
        } catch (const Crash&) {
          crashed = true;
        }
        std::vector<std::string> files = Files();
        if (!crashed) {
          // Past the last step: the update completed.
          EXPECT_EQ(files, (std::vector<std::string>{kNew, kAbsent, kAbsent}));
          // Guards against a test that proves nothing: if the updater no longer went through the
          // wrapped operations, the very first run would complete.
          EXPECT_GE(crashAt, 5);
          break;
        }
        // Only the two renames may leave P missing for a moment, and then the old program waits
        // at P.backup.
        const bool betweenRenames =
            !inPlace && steps.back() == (after ? "rename " + exe_ + " " + exe_ + ".backup"
                                               : "rename " + exe_ + ".new " + exe_);
        // The same state is reached from two sides. With two renames, step 4 moves P to P.backup
        // and step 5 moves P.new to P, so a stop after step 4 and a stop before step 5 both leave
        // P missing.
        if (betweenRenames) {
          EXPECT_EQ(files[0], kAbsent);
          EXPECT_EQ(files[2], kOld);
        } else {
          EXPECT_TRUE(files[0] == kOld || files[0] == kNew) << files[0];
        }
        if (inPlace) {
          EXPECT_NE(files[0], kAbsent);
        }
#ifndef _WIN32
        struct stat st;
        if (files[0] != kAbsent) {
          ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
          // The owner's execute bit must be set at any stop, so that P can be started and is not
          // merely present. The new file has its final mode before the rename gives it P's name.
          EXPECT_NE(st.st_mode & 0100, 0u);
        }
#endif
        if (betweenRenames) continue;  // only a person can tell the program to come back from there
        // Drops the wrappers, and with them the executable path set in SetUp, which is therefore
        // given again. replaceInPlace keeps its value, so the second run takes the same way as the
        // first.
        env_.files = FileOps{};
        env_.files.executablePath = [this]() -> Result<std::string> { return exe_; };
        // Has to cope with whatever the stop left: an unfinished P.new, or a P.backup at whose
        // name a link could not be made unless it was removed first. If P is already the new
        // program, it is simply installed again, as env_ still says 1.0.0.
        Status again = Run();
        EXPECT_TRUE(again.ok()) << again.message();
        EXPECT_EQ(Files(), (std::vector<std::string>{kNew, kAbsent, kAbsent}));
      }
    }
  }
}

}  // namespace
}  // namespace kestro::updater::updater_test
