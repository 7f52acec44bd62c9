// The fixture of the tests that read and write the configuration file: an environment of its
// own, naming a fresh APPDATA per test and nothing else, whatever the process's holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

namespace kestro::config::testing {

// An environment holding exactly these variables.
inline platform::Variables Lookup(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::MakeTempDir("kestro-config-test");
    environment_ = {{"APPDATA", root_}};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The environment as the code under test sees it.
  platform::Variables variables() const { return Lookup(environment_); }

  // As the program writes them, with the system's separator.
  std::string dir() const { return platform::JoinPath(root_, "kestro"); }
  std::string file() const { return platform::JoinPath(dir(), "config.json"); }
  void writeConfig(const std::string& bytes) const {
    std::filesystem::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string readConfig() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
  std::map<std::string, std::string> environment_;
};

}  // namespace kestro::config::testing
