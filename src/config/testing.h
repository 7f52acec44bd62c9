// The fixture of the tests that read and write the configuration file: a fresh APPDATA per
// test and no API key, config folder or home from the environment of whoever runs them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

namespace kestro::config::testing {

class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::MakeTempDir("kestro-config-test");
    for (const char* name : {"APPDATA", "KESTRO_API_KEY", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"}) {
      saved_.emplace_back(name, platform::Getenv(name));
    }
    platform::testing::SetEnv("APPDATA", root_);
    platform::testing::SetEnv("KESTRO_API_KEY", std::nullopt);
    platform::testing::SetEnv("XDG_CONFIG_HOME", std::nullopt);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) platform::testing::SetEnv(name, value);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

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

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestro::config::testing
