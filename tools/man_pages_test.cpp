// The manual pages the build wrote: one for every command of kestro's tree,
// walked here afresh, and none for a command that does not exist. A new
// command without a page fails this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "cli/man.h"
#include "cmd/env.h"
#include "cmd/root.h"

namespace {

TEST(ManPages, OnePerCommandOfTheTree) {
  const kestro::cmd::Env env;
  auto root = kestro::cmd::NewRoot(env);
  kestro::cli::Prepare(*root);
  std::set<std::string> want = {"kestro-sandbox.1.gz"};
  std::function<void(kestro::cli::Command&)> walk = [&](kestro::cli::Command& c) {
    if (c.hidden) return;
    want.insert(kestro::cli::ManPageName(c) + ".1.gz");
    for (const auto& child : c.children()) walk(*child);
  };
  walk(*root);
  std::set<std::string> have;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRO_MAN_DIR)) {
    have.insert(entry.path().filename().string());
  }
  EXPECT_EQ(have, want);
  // A few by name, so that a walk that went wrong the same way in both places shows.
  for (const char* page :
       {"kestro.1.gz", "kestro-emails.1.gz", "kestro-emails-send.1.gz", "kestro-contacts-topics-update.1.gz",
        "kestro-completion-bash.1.gz", "kestro-help.1.gz", "kestro-version.1.gz"}) {
    EXPECT_TRUE(have.count(page)) << page;
  }
  EXPECT_GT(have.size(), 90u);
}

}  // namespace
