// The update notice shown before most commands, and `kestro update`, which
// replaces the running executable with the newest release.
#pragma once

#include <iosfwd>
#include <string_view>

#include "client/transport.h"
#include "error.h"

namespace kestro::updater {

struct Env;  // updater/interface.h

// The release server's base URL, fixed at build time. A build that never had it
// filled in holds a placeholder beginning with "__" and neither checks for
// updates nor updates itself.
extern const std::string_view releaseBaseURL;
// The release key, fixed at build time: the base64 line of a minisign public key.
// When set, an update is installed only with a signature by this key; when empty,
// only the published SHA-256 digest is checked.
extern const std::string_view releasePublicKey;

// The root's pre-run hook: given the name of the command about to run (its own
// name, not its path), tells the user on `err` when the release server names
// another version. Commands named update, version, configure and help are left
// alone. Never fails, never prints anything but the notice, waits at most two
// seconds for the network and asks at most once every four hours. The clock, the files and
// the transport are the environment's (the command layer's, whose trace it may carry).
void CheckForUpdateNotice(std::string_view commandName, std::ostream& err, const Env& env);

// Downloads the newest release, checks it against its published SHA-256 digest
// and the release key's signature, and only then writes it beside the running
// executable and puts it in place, without a moment in which the executable is
// missing (on POSIX). Progress goes to `err`, in the given environment.
// The progress line of the download goes to `progress` when given, else to err.
Status Update(std::ostream& err, std::ostream* progress, Env env);

}  // namespace kestro::updater
