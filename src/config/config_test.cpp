#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "config/testing.h"
#include "platform/platform.h"
#include "platform/testing.h"

namespace kestro::config {
namespace {

namespace fs = std::filesystem;
using platform::JoinPath;
using testing::Lookup;

class ConfigTest : public testing::ConfigFolderTest {
 protected:
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ConfigTest, DirFollowsAppDataThenXdgThenHome) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::string want;
  };
#ifdef _WIN32
  // Windows: APPDATA, else the roaming folder below the user's profile; XDG_CONFIG_HOME means
  // nothing there. "/" is a separator too, and drives and network shares stay whole.
  const char* homeVariable = "USERPROFILE";
  const Case cases[] = {
      {"C:\\data\\\\roaming\\", nullptr, "C:\\Users\\ann", "C:\\data\\roaming\\kestro"},
      {"C:/data/./x/../roaming", "/xdg", "C:\\Users\\ann", "C:\\data\\roaming\\kestro"},
      {"\\\\server\\share\\ann\\AppData\\Roaming", nullptr, "C:\\Users\\ann",
       "\\\\server\\share\\ann\\AppData\\Roaming\\kestro"},
      {"", "C:\\xdg", "C:\\Users\\ann\\", "C:\\Users\\ann\\AppData\\Roaming\\kestro"},
      {nullptr, nullptr, "\\\\server\\home\\ann", "\\\\server\\home\\ann\\AppData\\Roaming\\kestro"},
      // Relative to the working folder: unknown, whatever the working folder holds.
      {"appdata", nullptr, "C:\\Users\\ann", ""},
      {"C:appdata", nullptr, "C:\\Users\\ann", ""},
      {"\\appdata", nullptr, "C:\\Users\\ann", "\\appdata\\kestro"},  // the current drive's root
      {nullptr, nullptr, ".", ""},
  };
#else
  const char* homeVariable = "HOME";
  const Case cases[] = {
      {"/data//roaming/", nullptr, "/home/ann", "/data/roaming/kestro"},
      {"/data/./x/../roaming", "/xdg", "/home/ann", "/data/roaming/kestro"},
      {"", "/xdg/", "/home/ann", "/xdg/kestro"},
      {nullptr, "relative/xdg", "/home/ann", "/home/ann/.config/kestro"},
      {nullptr, nullptr, "/home/ann/", "/home/ann/.config/kestro"},
      // Not absolute: unknown, whatever the working folder holds.
      {"appdata", nullptr, "/home/ann", ""},
      {nullptr, nullptr, ".", ""},
      {nullptr, "relative/xdg", "home", ""},
  };
#endif
  for (const auto& c : cases) {
    std::map<std::string, std::string> table = {{homeVariable, c.home}};
    if (c.appdata) table["APPDATA"] = c.appdata;
    if (c.xdg) table["XDG_CONFIG_HOME"] = c.xdg;
    const Variables v = Lookup(table);
    auto d = Dir(v);
    SCOPED_TRACE(std::string(c.appdata ? c.appdata : "-") + " " + (c.xdg ? c.xdg : "-") + " " + c.home);
    if (c.want.empty()) {
      EXPECT_EQ(d.message(), std::string("cannot find the configuration folder: set ") + homeVariable +
                                 " (or APPDATA) to an absolute path");
      EXPECT_FALSE(Path(v).ok());
      auto loaded = Load(v);  // nothing to read, and no failure
      ASSERT_TRUE(loaded.ok()) << loaded.message();
      EXPECT_TRUE(loaded->APIKey.empty() && loaded->BaseURL.empty());
      EXPECT_FALSE(Save(v, Config{"ks_1", ""}).ok());
      EXPECT_FALSE(Clear(v).ok());
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(*d, c.want);
    EXPECT_EQ(*Path(v), JoinPath(c.want, "config.json"));
  }
}

TEST(EncodeTest, WritesExactBytes) {
  struct Case {
    Config in;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{"re_123", ""}, "{\n  \"api_key\": \"re_123\"\n}"},
      {{"", "http://u/"}, "{\n  \"base_url\": \"http://u/\"\n}"},
      {{"k", "u"}, "{\n  \"api_key\": \"k\",\n  \"base_url\": \"u\"\n}"},
      {{"<a>&\"\\/", ""}, "{\n  \"api_key\": \"\\u003ca\\u003e\\u0026\\\"\\\\/\"\n}"},
      {{"\b\f\n\r\t\x01\x1f\x7f", ""}, "{\n  \"api_key\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"\n}"},
      {{"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9", ""}, "{\n  \"api_key\": \"\xc3\xa9\\u2028\\u2029\"\n}"},
      {{"a\xff\xc3", ""}, "{\n  \"api_key\": \"a\\ufffd\\ufffd\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want);
    // Whatever is written reads back (invalid UTF-8 aside, which becomes U+FFFD).
    auto back = Decode(Encode(c.in));
    ASSERT_TRUE(back.ok()) << back.message();
    if (c.in.APIKey.find('\xff') == std::string::npos) {
      EXPECT_EQ(back->APIKey, c.in.APIKey);
    }
    EXPECT_EQ(back->BaseURL, c.in.BaseURL);
  }
}

TEST(DecodeTest, ReadsMembersByRule) {
  struct Case {
    std::string in;
    std::string key, url;
  };
  const Case cases[] = {
      {"null", "", ""},
      {" \n{}\n", "", ""},
      {R"({"API_KEY":"k","Base_Url":"u"})", "k", "u"},
      {R"({"other":1,"nested":{"api_key":"no"},"list":[{"api_key":"no"}],"api_key":"k"})", "k", ""},
      {R"({"api_key":"a","API_KEY":"b"})", "b", ""},
      {R"({"API_KEY":"b","api_key":"a"})", "a", ""},
      {R"({"api_key":null,"base_url":null})", "", ""},
      {R"({"api_key":"k","api_key":null})", "k", ""},
      {R"({"api_key":"\u003c\ud83d\ude00"})", "<\xf0\x9f\x98\x80", ""},
      {"{\"api_key\":\"a\xff\"}", "a\xef\xbf\xbd", ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.message();
    EXPECT_EQ(got->APIKey, c.key) << c.in;
    EXPECT_EQ(got->BaseURL, c.url) << c.in;
  }
}

TEST(DecodeTest, RefusesWhatIsNotAConfigObject) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The program's JSON reader's descriptions, placed by line and column (in characters).
  const Case cases[] = {
      {"", "unexpected end of input at line 1, column 1"},
      {" \n\t", "unexpected end of input at line 2, column 2"},
      {"not json", "invalid character 'o' in literal at line 1, column 2"},
      {"{\n  \"api_key\": \"a\"", "unexpected end of input at line 2, column 17"},
      {"{\"api_key\":\"a\"} x", "invalid character 'x' after top-level value at line 1, column 17"},
      {"{\n  \"api_key\": \"re_secret", "unexpected end of input at line 2, column 24"},
      {"{\"base_url\":\"\xc3\xa9\" x}", "invalid character 'x' after object member at line 1, column 17"},
      {"{\n  \"api_key\": \"a\"\n  \"base_url\": \"u\"\n}",
       "invalid character '\"' after object member at line 3, column 3"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1, column 1"},
      {R"({"api_key":5})", "member \"api_key\" is a number, not a string"},
      {R"({"Base_URL":true})", "member \"Base_URL\" is a boolean, not a string"},
      {R"({"base_url":{}})", "member \"base_url\" is an object, not a string"},
      {R"([])", "the file holds an array, not an object"},
      {R"("text")", "the file holds a string, not an object"},
      // A syntax error is reported before a type error found earlier in the file.
      {R"({"api_key":5,})", "invalid character '}' looking for object key at line 1, column 14"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.message(), c.message) << c.in;
    EXPECT_EQ(got.message().find("secret"), std::string::npos) << got.message();
  }
}

TEST_F(ConfigTest, LoadGivesEmptyConfigWhenNothingIsStored) {
  auto got = Load(variables());
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(got->APIKey.empty() && got->BaseURL.empty());
  fs::create_directories(dir());
  got = Load(variables());
  ASSERT_TRUE(got.ok()) << got.message();
}

TEST_F(ConfigTest, LoadReportsFilesItCannotUse) {
  writeConfig("");
  // The file is named, so the user knows which one to mend.
  EXPECT_EQ(Load(variables()).message(),
            "parsing config: " + file() + ": unexpected end of input at line 1, column 1");
  writeConfig(R"({"api_key": 12})");
  EXPECT_EQ(Load(variables()).message(),
            "parsing config: " + file() + ": member \"api_key\" is a number, not a string");

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(Load(variables()).message(), "reading config: read " + file() + ": is a directory");

  // APPDATA naming a file: the folder below it cannot exist.
  std::string appdataFile = JoinPath(root_, "file");
  std::ofstream(appdataFile) << "x";
  environment_["APPDATA"] = appdataFile;
#ifdef _WIN32
  // Windows finds no path below a file, as it finds none below a missing folder.
  EXPECT_TRUE(Load(variables()).ok());
#else
  EXPECT_EQ(Load(variables()).message(), "reading config: open " +
                                             JoinPath(JoinPath(appdataFile, "kestro"), "config.json") +
                                             ": not a directory");
#endif
}

#ifdef _WIN32
// Windows has of a file's mode only its read-only mark: the stored file is writable, and one
// stored read-only is replaced all the same.
TEST_F(ConfigTest, SaveReplacesTheFileAtomically) {
  ASSERT_TRUE(Save(variables(), {"k1", ""}).ok());
  EXPECT_EQ(readConfig(), "{\n  \"api_key\": \"k1\"\n}");
  EXPECT_NE(fs::status(file()).permissions() & fs::perms::owner_write, fs::perms::none);

  fs::permissions(file(), fs::perms::owner_write, fs::perm_options::remove);
  ASSERT_TRUE(Save(variables(), {}).ok());
  EXPECT_EQ(readConfig(), "{}");
  EXPECT_NE(fs::status(file()).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}
#else
TEST_F(ConfigTest, SaveWritesOwnerOnlyFileAtomically) {
  ASSERT_TRUE(Save(variables(), {"k1", ""}).ok());
  EXPECT_EQ(readConfig(), "{\n  \"api_key\": \"k1\"\n}");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A file stored earlier with wider permissions is replaced by an owner-only one.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  ASSERT_TRUE(Save(variables(), {}).ok());
  EXPECT_EQ(readConfig(), "{}");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});
}
#endif

TEST_F(ConfigTest, SaveFailureLosesNothing) {
  // config.json is a folder holding something: the replacement must fail and leave it be.
  fs::create_directories(file());
  std::ofstream(file() + "/keep") << "data";
  Status s = Save(variables(), {"k", ""});
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(fs::exists(file() + "/keep"));
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.json"});  // no temporary left behind

  std::string appdataFile = JoinPath(root_, "file");
  std::ofstream(appdataFile) << "x";
  environment_["APPDATA"] = appdataFile;
  EXPECT_EQ(Save(variables(), {"k", ""}).message(),
            "creating config directory: mkdir " + appdataFile + ": not a directory");
  EXPECT_EQ(fs::file_size(appdataFile), 1u);
}

TEST_F(ConfigTest, ClearDeletesOnlyTheFile) {
  EXPECT_TRUE(Clear(variables()).ok());  // nothing there yet
  writeConfig("{}");
  std::ofstream(dir() + "/update-check.json") << "{}";
  ASSERT_TRUE(Clear(variables()).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::exists(dir() + "/update-check.json"));

  std::string appdataFile = JoinPath(root_, "file");
  std::ofstream(appdataFile) << "x";
  environment_["APPDATA"] = appdataFile;
#ifdef _WIN32
  EXPECT_TRUE(Clear(variables()).ok());  // nothing there, as Windows sees it
#else
  EXPECT_EQ(Clear(variables()).message(), "removing config: remove " +
                                              JoinPath(JoinPath(appdataFile, "kestro"), "config.json") +
                                              ": not a directory");
#endif
}

// Each setting from the first place that names it: option, then environment (the key only),
// then file, then the default (the base URL only). A file that cannot be read fails only when
// the key is its to give. Trailing slashes are the client's to drop: URLs come back as written.
TEST_F(ConfigTest, ResolvePicksEachSettingFromTheFirstPlaceThatNamesIt) {
  struct Case {
    const char* keyOption;
    const char* urlOption;
    const char* env;   // KESTRO_API_KEY; nullptr: unset
    const char* file;  // nullptr: no file
    std::string key;   // the key, or the start of the failure message when url is empty
    Source keyFrom;
    std::string url;
    Source urlFrom;
  };
  const char* notSet =
      "API key not set. Provide --api-key, set KESTRO_API_KEY, or run `kestro configure --api-key <key>`";
  const std::string def(kDefaultBaseURL);
  const char* both = R"({"api_key":"file","base_url":"http://file/v1///"})";
  const Source kO = Source::kOption, kE = Source::kEnvironment, kF = Source::kFile, kD = Source::kDefault;
  const Case cases[] = {
      {"flag", "http://flag//", "env", both, "flag", kO, "http://flag//", kO},
      {"", "", "env", both, "env", kE, "http://file/v1///", kF},
      {"", "", "", both, "file", kF, "http://file/v1///", kF},
      {" spaced ", "", nullptr, nullptr, " spaced ", kO, def, kD},
      {"", "", " env ", R"({"api_key":"k"})", " env ", kE, def, kD},
      {"", "", nullptr, R"({"base_url":"u"})", notSet, kD, "", kD},
      {"", "", nullptr, nullptr, notSet, kD, "", kD},
      // A corrupt file matters only when it is the file's turn to give the key.
      {"flag", "", nullptr, "{oops", "flag", kO, def, kD},
      {"", "http://flag/", "env", "{oops", "env", kE, "http://flag/", kO},
      {"", "", nullptr, "{oops", "parsing config: ", kD, "", kD},
      // A stored base URL is checked as an option's is.
      {"k", "", nullptr, R"({"base_url":"127.0.0.1:9"})", "invalid base URL \"127.0.0.1:9\"", kD, "", kD},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    if (c.file) writeConfig(c.file);
    std::map<std::string, std::string> table = environment_;
    if (c.env) table["KESTRO_API_KEY"] = c.env;
    auto got = Resolve(c.keyOption, c.urlOption, Lookup(table));
    SCOPED_TRACE(std::string(c.keyOption) + " / " + c.urlOption + " / " + (c.env ? c.env : "-") + " / " +
                 (c.file ? c.file : "-"));
    if (c.url.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.message().substr(0, c.key.size()), c.key);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->apiKey, c.key);
    EXPECT_EQ(got->apiKeySource, c.keyFrom);
    EXPECT_EQ(got->baseURL, c.url);
    EXPECT_EQ(got->baseURLSource, c.urlFrom);
  }
  EXPECT_EQ(kDefaultBaseURL.substr(0, 8), "https://");
  EXPECT_NE(kDefaultBaseURL.back(), '/');
}

TEST(CheckBaseURLTest, SchemeAndHost) {
  for (const char* good : {"https://api.example", "HTTP://127.0.0.1:8080/v1", "http://u:p@h",
                           "https://[::1]:9/", "hTTpS://h?x", "http://h#f"}) {
    EXPECT_TRUE(CheckBaseURL(good).ok()) << good;
  }
  for (const char* bad : {"", "127.0.0.1:8080", "api.example.com", "ftp://h", "https:/h", "https://",
                          "http://:80", "http://user@", "https://[]:1", "https:///path", " https://h"}) {
    Status s = CheckBaseURL(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.message().find("must begin with https:// or http:// and name a host"), std::string::npos);
  }
  EXPECT_EQ(CheckBaseURL("a\nb").message(),
            "invalid base URL \"a\\nb\": it must begin with https:// or http:// and name a host, such as " +
                std::string(kDefaultBaseURL));
}

TEST(MaskKeyTest, ShowsOnlyTheLastFourBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "****"}, {"abc", "****"}, {"abcd", "****"}, {"abcde", "*bcde"}, {"re_123456789", "********6789"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(MaskKey(key), want) << key;
}

}  // namespace
}  // namespace kestro::config
