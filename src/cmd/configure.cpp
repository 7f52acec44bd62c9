/*
 * Stores, shows and deletes the CLI's settings in its configuration file. AddConfigure registers
 * the command, and its handler copies the typed options into a ConfigureOptions for runConfigure,
 * which clears, shows, prints help or saves, in that order of preference. Saving checks everything
 * that can fail cheaply before it asks for a key, then merges the new values into the stored ones.
 * Messages go to the error stream and only the help goes to standard output.
 */
#include "cmd/configure.h"

#include <ostream>

#include "cmd/env.h"
#include "cmd/root.h"
#include "config/config.h"

namespace kestro::cmd {

std::string ConfigureLong(const platform::Variables& variables) {
  // A path that cannot be determined becomes part of the text, as "(nowhere: ...)", so the help
  // can be shown even then.
  auto path = config::Path(variables);
  return "Store API credentials and settings for " + std::string(config::kProgramName) +
         ".\n\nConfiguration is stored at: " + (path.ok() ? *path : "(nowhere: " + path.message() + ")") +
         "\n\nPrecedence for API key: --api-key flag > " + std::string(config::kAPIKeyEnv) +
         " env var > config file";
}

namespace {

// Far more than any key; a line longer than this is not a key.
constexpr std::size_t kMaxKeyBytes = 4096;

// "-" stands for one line of standard input; any other value is the key itself.
Result<std::string> KeyToStore(const ConfigureOptions& o) {
  if (o.apiKey != "-" || !o.readSecretLine) return o.apiKey;
  auto line = o.readSecretLine("API key: ", kMaxKeyBytes);
  if (!line) return line.status().Wrap("reading the API key");
  // Only line endings at the end are removed: "re_key\r\n" becomes "re_key", while spaces stay
  // part of the key.
  std::string key = std::move(*line);
  while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
  // An empty line is an error, unlike an empty --api-key, because "-" announced a key that then
  // did not come.
  if (key.empty()) return Result<std::string>::Fail("no API key on standard input: give the key on one line");
  return key;
}

Status ShowConfig(const config::Variables& variables, std::ostream& err) {
  auto stored = config::Load(variables);
  if (!stored) return stored.status();
  auto path = config::Path(variables);
  if (!path) return path.status();
  // Only the file is reported: options and the environment are not consulted.
  err << "Config file: " << *path << "\n\n";
  err << "  API Key:   "
      << (stored->APIKey.empty() ? std::string("(not set)") : config::MaskKey(stored->APIKey)) << "\n";
  err << "  Base URL:  ";
  if (stored->BaseURL.empty()) {
    err << config::kDefaultBaseURL << " (default)\n";
  } else {
    err << stored->BaseURL << "\n";
  }
  return Status::Ok();
}

}  // namespace

Status runConfigure(const ConfigureOptions& o, std::ostream& err, const std::function<void()>& showHelp) {
  if (o.clear) {
    // Runs before any Load, so a file that cannot be parsed can still be deleted.
    if (Status s = config::Clear(o.variables); !s) return s;
    err << "Configuration cleared.\n";
    return Status::Ok();
  }
  if (o.show) return ShowConfig(o.variables, err);
  // An option given with an empty value counts as not given.
  if (o.apiKey.empty() && o.baseURL.empty()) {
    if (showHelp) showHelp();
    return Status::Ok();
  }
  if (!o.baseURL.empty()) {
    if (Status s = config::CheckBaseURL(o.baseURL); !s) return s;
  }
  // Nothing is read from standard input when the file could not be written anyway.
  if (auto dir = config::Dir(o.variables); !dir) return dir.status();
  // Loading first keeps the setting that is not being changed, and a file that fails to load ends
  // the command before a key is asked for or anything is overwritten.
  auto stored = config::Load(o.variables);
  if (!stored) return stored.status();
  auto key = KeyToStore(o);
  if (!key) return key.status();
  config::Config updated = *stored;
  if (!key->empty()) updated.APIKey = *key;
  if (!o.baseURL.empty()) updated.BaseURL = o.baseURL;
  if (Status s = config::Save(o.variables, updated); !s) return s;
  err << "Configuration saved.\n";
  return Status::Ok();
}

void AddConfigure(cli::Command& root, const Env& env) {
  auto& c = root.Sub(std::string(ConfigureUse), std::string(ConfigureShort));
  // The lambda here and the handler below hold env by reference, so env must outlive the command.
  c.LongLater([&env] { return ConfigureLong(env.variable); });
  c.AddString(ConfigureAPIKeyFlag, ConfigureAPIKeyHelp);
  c.AddString(ConfigureBaseURLFlag, ConfigureBaseURLHelp);
  c.AddBool(ConfigureShowFlag, ConfigureShowHelp);
  c.AddBool(ConfigureClearFlag, ConfigureClearHelp);
  c.run = [&env](cli::Command& self, const std::vector<std::string>&) {
    ConfigureOptions o;
    o.apiKey = self.GetString(ConfigureAPIKeyFlag);
    o.baseURL = self.GetString(ConfigureBaseURLFlag);
    o.apiKeyGiven = self.Given(ConfigureAPIKeyFlag);
    o.baseURLGiven = self.Given(ConfigureBaseURLFlag);
    o.show = self.GetBool(ConfigureShowFlag);
    o.clear = self.GetBool(ConfigureClearFlag);
    o.readSecretLine = env.readSecretLine;
    o.variables = env.variable;
    return runConfigure(o, self.err(), [&self] { self.PrintHelp(self.out()); });
  };
}

}  // namespace kestro::cmd
