// What a sandbox holds before any request: the welcome message, and the resources of a seed
// document (--seed, POST /_sandbox/seed), created as the API's own requests would create them.
// Functions taking State expect its mutex to be held.
#pragma once

#include <string>
#include <string_view>

#include "state.h"

namespace kestro::sandbox {

// Creates the resources of a seed document; an error naming the file's line and column, or the
// item at fault, when it cannot be used. `name` prefixes the message.
std::string LoadSeed(State& st, const std::string& text, const std::string& name);
// The same for a document already parsed. All or nothing: a seed refused at its tenth item
// leaves no trace of the first nine.
std::string ApplySeed(State& st, const json& seed, const std::string& name);
// Creates one item of a family from a seed's member, as POST would.
Reply CreateFromSeed(State& st, std::string_view family, const json& body);
// The welcome message every new sandbox holds, so that the receiving commands have mail.
void SeedWelcome(State& st);

}  // namespace kestro::sandbox
