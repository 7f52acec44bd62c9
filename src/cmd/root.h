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
void AddAPIKeys(cli::Command& root);
void AddAudiences(cli::Command& root);
void AddBroadcasts(cli::Command& root);
void AddConfigure(cli::Command& root);
void AddContactProperties(cli::Command& root);
void AddContacts(cli::Command& root);
void AddDomains(cli::Command& root);
void AddEmails(cli::Command& root);
void AddSegments(cli::Command& root);
void AddTemplates(cli::Command& root);
void AddTopics(cli::Command& root);
void AddUpdate(cli::Command& root);
void AddVersion(cli::Command& root);
void AddWebhooks(cli::Command& root);

}  // namespace kestro::cmd
