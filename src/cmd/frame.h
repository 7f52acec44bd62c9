// The handler frame every resource command runs, the four command families,
// and the body builder. A resource command is one declaration: its texts, its
// options, its request, and (for a command with a body) a short body builder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "client/client.h"
#include "error.h"

namespace kestro::cmd {

// The one request a command makes, handed to client::Request as it is.
using Call = client::ApiRequest;

// When a member or parameter is sent.
enum class Send {
  Always,    // the value, possibly empty or false
  NonEmpty,  // empty text, empty list or false sends nothing
  Given,     // whenever the option occurs on the command line
};

// The JSON kind a JSON-valued option must hold.
enum class JsonKind { Object, Array };

// A JSON object under construction: a request body, or an object inside one.
class Body {
 public:
  explicit Body(cli::Command& c);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // A member from an option, typed by the option's kind: string, boolean or
  // array of strings.
  Body& opt(std::string_view member, std::string_view option, Send when);
  // A member decoded from a JSON-valued option. The literal null is accepted and
  // kept. Fails with "invalid --OPTION JSON: " + the reader's description.
  Status json(std::string_view member, std::string_view option, JsonKind kind, Send when);
  Body& str(std::string_view member, std::string_view value);
  Body& boolean(std::string_view member, bool value);
  Body& strings(std::string_view member, const std::vector<std::string>& values);
  // A member holding JSON text written exactly as given (it must be valid JSON).
  Body& raw(std::string_view member, std::string_view jsonText);
  Body& object(std::string_view member, Body&& inner);
  // Appends an object to the array member, creating it when needed.
  Body& append(std::string_view member, Body&& inner);
  bool empty() const;
  // The compact encoding.
  std::string Encode() const;

  cli::Command& command() { return *cmd_; }

 private:
  struct Impl;
  cli::Command* cmd_;
  std::unique_ptr<Impl> impl_;
};

// Decodes a JSON-valued option's text: the whole text must be one value of the
// given kind, or the literal null. On success `encoded` holds its compact form.
Status DecodeJSONOption(std::string_view option, std::string_view text, JsonKind kind, std::string& encoded);

using BodyBuilder = std::function<Status(Body&, const std::vector<std::string>& args)>;
using CallBuilder = std::function<Status(cli::Command&, const std::vector<std::string>& args, Call&)>;

struct OptionSpec {
  cli::OptionKind kind = cli::OptionKind::String;
  std::string name;
  std::string help;
  bool required = false;
  std::vector<std::string> choices;  // the closed set of values, for completion
};
OptionSpec Str(std::string name, std::string help, std::vector<std::string> choices = {});
OptionSpec Flag(std::string name, std::string help);
OptionSpec List(std::string name, std::string help, std::vector<std::string> choices = {});
OptionSpec Required(OptionSpec o);

struct CommandSpec {
  std::string use, shortText, longText;
  cli::ArgCheck args = cli::ArgCheck::Any();
  std::string method = "GET";
  std::string path;
  std::vector<std::string> params;  // placeholders filled by the positional arguments, in order
  std::vector<OptionSpec> options;
  std::vector<std::string> query;  // options sent as query parameters of the same name
  BodyBuilder body;                // a JSON body built from the options
  CallBuilder adjust;              // anything else about the request, after the body
};

// Attaches the command to its parent; returns it.
cli::Command& Add(cli::Command& parent, CommandSpec decl);
// A group command (no handler).
cli::Command& Group(cli::Command& parent, std::string use, std::string shortText, std::string longText);

// The families. `params` name the placeholders the positional arguments fill.
struct ListHelp {
  std::string limit, after, before;
};
CommandSpec ListCommand(std::string use, std::string shortText, std::string longText, std::string path,
                        ListHelp help, std::vector<std::string> params = {});
CommandSpec GetCommand(std::string use, std::string shortText, std::string longText, std::string path,
                       std::vector<std::string> params);
CommandSpec DeleteCommand(std::string use, std::string shortText, std::string longText, std::string path,
                          std::vector<std::string> params);
// POST on the item path followed by "/" and the action word; no body.
CommandSpec ActionCommand(std::string use, std::string shortText, std::string longText, std::string path,
                          std::vector<std::string> params);

// The handler frame: credentials, client, the request, the rendered answer.
Status RunFrame(cli::Command& c, const std::vector<std::string>& args, const CommandSpec& decl);

}  // namespace kestro::cmd
