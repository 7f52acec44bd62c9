// The command tree of kestro: the root command, its global options and the
// groups attached to it.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace kestro::cmd {

struct Env;  // cmd/env.h: only the handlers that reach the outside world need it

// Runs one command from the process arguments (without the program path) in the given
// environment and returns the exit status.
int Execute(const std::vector<std::string>& args, const Env& env);

// Builds the whole command tree.
std::unique_ptr<cli::Command> NewRoot();

// Each group file attaches its group (and the group's commands) to the root.
void addAPIKeys(cli::Command& root);
void addAudiences(cli::Command& root);
void addBroadcasts(cli::Command& root);
void addConfigure(cli::Command& root);
void addContactProperties(cli::Command& root);
void addContacts(cli::Command& root);
void addDomains(cli::Command& root);
void addEmails(cli::Command& root);
void addSegments(cli::Command& root);
void addTemplates(cli::Command& root);
void addTopics(cli::Command& root);
void addUpdate(cli::Command& root);
void addVersion(cli::Command& root);
void addWebhooks(cli::Command& root);

}  // namespace kestro::cmd
