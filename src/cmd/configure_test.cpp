/*
 * Tests runConfigure through a fixture that captures its messages and notes whether help was
 * requested, then compares these and the file's exact contents with what is expected. The cases
 * cover saving, showing, clearing, having nothing to store and a file that does not parse. A
 * separate test checks the long help text and needs no fixture.
 */
#include "cmd/configure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/testing.h"
#include "platform/platform.h"
#include "platform/testing.h"

namespace kestro::cmd::configure_test {
namespace {

namespace fs = std::filesystem;
using platform::JoinPath;

// Runs configure against a fresh APPDATA, recording what it prints and whether it
// asked for its help.
class ConfigureTest : public config::testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    environment_["KESTRO_API_KEY"] = "from-env";  // must never show up in configure's work
  }

  // Both records are reset first, so each check after a run concerns that run alone. The options
  // are taken by value because the fixture's own variables are put into them.
  Status run(ConfigureOptions o) {
    err_.str("");
    helpShown_ = false;
    o.variables = variables();
    return runConfigure(o, err_, [this] { helpShown_ = true; });
  }
  std::ostringstream err_;
  bool helpShown_ = false;
};

TEST_F(ConfigureTest, StoresKeyThenAddsBaseURLKeepingIt) {
  ASSERT_TRUE(run({.apiKey = "re_key", .apiKeyGiven = true}).ok());
  EXPECT_EQ(readConfig(), "{\n  \"api_key\": \"re_key\"\n}");
  EXPECT_EQ(err_.str(), "Configuration saved.\n");
  EXPECT_FALSE(helpShown_);

  // An empty value counts as not given: the stored key stays.
  ASSERT_TRUE(run({.baseURL = "http://localhost:9/", .apiKeyGiven = true, .baseURLGiven = true}).ok());
  EXPECT_EQ(readConfig(), "{\n  \"api_key\": \"re_key\",\n  \"base_url\": \"http://localhost:9/\"\n}");
}

TEST_F(ConfigureTest, ShowsTheFileOnly) {
  ASSERT_TRUE(run({.show = true}).ok());
  // The key reads "(not set)" although SetUp placed one in KESTRO_API_KEY, and showing must not
  // create the file.
  EXPECT_EQ(err_.str(), "Config file: " + file() +
                            "\n\n  API Key:   (not set)\n  Base URL:  https://api.kestro.dev (default)\n");
  EXPECT_FALSE(fs::exists(file()));

  writeConfig(R"({"api_key":"re_123456789","base_url":"http://x//"})");
  // Values given with --show are neither stored nor shown.
  ASSERT_TRUE(run({.apiKey = "other", .baseURL = "http://y", .apiKeyGiven = true, .show = true}).ok());
  // Of the twelve characters in re_123456789 the first eight are masked and 6789 stays readable.
  // The base URL appears exactly as stored, with both slashes.
  EXPECT_EQ(err_.str(),
            "Config file: " + file() + "\n\n  API Key:   ********6789\n  Base URL:  http://x//\n");
  EXPECT_EQ(readConfig(), R"({"api_key":"re_123456789","base_url":"http://x//"})");
}

TEST_F(ConfigureTest, ClearWinsAndToleratesAMissingFile) {
  ASSERT_TRUE(run({.clear = true}).ok());
  EXPECT_EQ(err_.str(), "Configuration cleared.\n");

  writeConfig("{}");
  // With all three requests combined, the message and the missing file show that clear is decided
  // before show and before storing.
  ASSERT_TRUE(run({.apiKey = "k", .apiKeyGiven = true, .show = true, .clear = true}).ok());
  EXPECT_EQ(err_.str(), "Configuration cleared.\n");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigureTest, NothingToStoreShowsHelp) {
  ASSERT_TRUE(run({}).ok());
  EXPECT_TRUE(helpShown_);
  ASSERT_TRUE(run({.apiKeyGiven = true}).ok());
  EXPECT_TRUE(helpShown_);
  EXPECT_EQ(err_.str(), "");
  // Not even the folder may be created when there is nothing to store.
  EXPECT_FALSE(fs::exists(root_ + "/kestro"));
}

TEST_F(ConfigureTest, UnreadableFileStopsEveryFlowButClear) {
  writeConfig("{oops");
  Status s = run({.apiKey = "k", .apiKeyGiven = true});
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(s.message().rfind("parsing config: ", 0), 0u) << s.message();
  EXPECT_EQ(readConfig(), "{oops");  // not overwritten
  EXPECT_EQ(run({.show = true}).message(), s.message());
  // Empty because the failed load returns before show writes its first line.
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(run({.clear = true}).ok());
}

TEST(ConfigureLongTest, NamesProgramPathAndVariable) {
#ifdef _WIN32
  const char* appdata = "C:\\data";
#else
  const char* appdata = "/data";
#endif
  // JoinPath builds the expected path, so the separators suit the platform the test runs on.
  EXPECT_EQ(ConfigureLong(config::testing::Lookup({{"APPDATA", appdata}})),
            "Store API credentials and settings for kestro.\n\nConfiguration is stored at: " +
                JoinPath(JoinPath(appdata, "kestro"), "config.json") +
                "\n\nPrecedence for API key: --api-key flag > KESTRO_API_KEY env var > config file");
}

}  // namespace
}  // namespace kestro::cmd::configure_test
