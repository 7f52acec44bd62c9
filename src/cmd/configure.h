// `kestro configure`: stores, shows and deletes the configuration file. The command
// itself is registered by the root; this is its text and its handler.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/platform.h"

namespace kestro::cmd {

// Registration texts. Positional words are accepted and ignored (no count check).
inline constexpr std::string_view ConfigureUse = "configure";
inline constexpr std::string_view ConfigureShort = "Manage CLI configuration";

// Local options (names without the leading "--"). The first two hide the global
// options of the same names on this command.
inline constexpr std::string_view ConfigureAPIKeyFlag = "api-key";  // string
inline constexpr std::string_view ConfigureAPIKeyHelp = "Store API key in config";
inline constexpr std::string_view ConfigureBaseURLFlag = "base-url";  // string
inline constexpr std::string_view ConfigureBaseURLHelp = "Store default base URL in config";
inline constexpr std::string_view ConfigureShowFlag = "show";  // boolean
inline constexpr std::string_view ConfigureShowHelp = "Display current configuration";
inline constexpr std::string_view ConfigureClearFlag = "clear";  // boolean
inline constexpr std::string_view ConfigureClearHelp = "Delete configuration file";

// The Long text, naming the configuration file where it is at the moment of the
// call: made when the help of configure is first shown.
std::string ConfigureLong(const platform::Variables& variables);

struct ConfigureOptions {
  std::string apiKey{}, baseURL{};
  bool apiKeyGiven = false, baseURLGiven = false, show = false, clear = false;
  // Reads the key when it is given as "-": one line of standard input, so that it shows neither
  // in the process list nor in the shell's history.
  std::function<Result<std::string>(std::string_view prompt, std::size_t limit)> readSecretLine{};
  // The environment, which names the configuration folder.
  platform::Variables variables = [](const std::string&) { return std::optional<std::string>(); };
};

// The handler. Every message goes to `err` (standard error); `showHelp` prints the
// command's help to standard output and is called when there is nothing to store.
Status runConfigure(const ConfigureOptions& o, std::ostream& err, const std::function<void()>& showHelp);

}  // namespace kestro::cmd
