// The command tree of kestro: the root command, its global options and the
// groups attached to it.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace kestro::cmd {

struct Env;  // cmd/env.h

// Runs one command from the process arguments (without the program path) in the given
// environment and returns the exit status.
int Execute(const std::vector<std::string>& args, const Env& env);

// Builds the whole command tree; its handlers run in `env`, which must outlive it.
std::unique_ptr<cli::Command> NewRoot(const Env& env);

// Each group file attaches its group (and the group's commands) to the root.
void AddAPIKeys(cli::Command& root, const Env& env);
void AddAudiences(cli::Command& root, const Env& env);
void AddBroadcasts(cli::Command& root, const Env& env);
void AddConfigure(cli::Command& root, const Env& env);
void AddContactProperties(cli::Command& root, const Env& env);
void AddContacts(cli::Command& root, const Env& env);
void AddDomains(cli::Command& root, const Env& env);
void AddEmails(cli::Command& root, const Env& env);
void AddSegments(cli::Command& root, const Env& env);
void AddTemplates(cli::Command& root, const Env& env);
void AddTopics(cli::Command& root, const Env& env);
void AddUpdate(cli::Command& root, const Env& env);
void AddVersion(cli::Command& root, const Env& env);
void AddWebhooks(cli::Command& root, const Env& env);

}  // namespace kestro::cmd
