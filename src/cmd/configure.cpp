#include "cmd/configure.h"

#include <ostream>

#include "cmd/root.h"
#include "config/config.h"

namespace kestro::cmd {

std::string ConfigureLong() {
  auto path = config::Path();
  return "Store API credentials and settings for " + std::string(config::ProgramName) +
         ".\n\nConfiguration is stored at: " + (path.ok() ? *path : std::string()) +
         "\n\nPrecedence for API key: --api-key flag > " + std::string(config::APIKeyEnv) +
         " env var > config file";
}

namespace {

Status ShowConfig(std::ostream& err) {
  auto stored = config::Load();
  if (!stored) return stored.status();
  auto path = config::Path();
  if (!path) return path.status();
  // Only the file is reported: options and the environment are not consulted.
  err << "Config file: " << *path << "\n\n";
  err << "  API Key:   "
      << (stored->APIKey.empty() ? std::string("(not set)") : config::MaskKey(stored->APIKey)) << "\n";
  err << "  Base URL:  ";
  if (stored->BaseURL.empty()) {
    err << config::DefaultBaseURL << " (default)\n";
  } else {
    err << stored->BaseURL << "\n";
  }
  return Status::Ok();
}

}  // namespace

Status runConfigure(const ConfigureOptions& o, std::ostream& /*out*/, std::ostream& err,
                    const std::function<void()>& showHelp) {
  if (o.clear) {
    if (Status s = config::Clear(); !s) return s;
    err << "Configuration cleared.\n";
    return Status::Ok();
  }
  if (o.show) return ShowConfig(err);
  // An option given with an empty value counts as not given.
  if (o.apiKey.empty() && o.baseURL.empty()) {
    if (showHelp) showHelp();
    return Status::Ok();
  }
  if (!o.baseURL.empty()) {
    if (Status s = config::CheckBaseURL(o.baseURL); !s) return s;
  }
  auto stored = config::Load();
  if (!stored) return stored.status();
  config::Config updated = *stored;
  if (!o.apiKey.empty()) updated.APIKey = o.apiKey;
  if (!o.baseURL.empty()) updated.BaseURL = o.baseURL;
  if (Status s = config::Save(updated); !s) return s;
  err << "Configuration saved.\n";
  return Status::Ok();
}

void AddConfigure(cli::Command& root) {
  auto& c = root.Sub(std::string(ConfigureUse), std::string(ConfigureShort));
  c.LongLater(ConfigureLong);
  c.AddString(ConfigureAPIKeyFlag, ConfigureAPIKeyHelp);
  c.AddString(ConfigureBaseURLFlag, ConfigureBaseURLHelp);
  c.AddBool(ConfigureShowFlag, ConfigureShowHelp);
  c.AddBool(ConfigureClearFlag, ConfigureClearHelp);
  c.run = [](cli::Command& self, const std::vector<std::string>&) {
    ConfigureOptions o;
    o.apiKey = self.GetString(ConfigureAPIKeyFlag);
    o.baseURL = self.GetString(ConfigureBaseURLFlag);
    o.apiKeyGiven = self.Given(ConfigureAPIKeyFlag);
    o.baseURLGiven = self.Given(ConfigureBaseURLFlag);
    o.show = self.GetBool(ConfigureShowFlag);
    o.clear = self.GetBool(ConfigureClearFlag);
    return runConfigure(o, self.out(), self.err(), [&self] { self.PrintHelp(self.out()); });
  };
}

}  // namespace kestro::cmd
