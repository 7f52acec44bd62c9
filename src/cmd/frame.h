// The row every resource command is (Row), the handler frame that runs it, and the body
// builder. A resource command is one declaration: its texts, its options, its request, and (for a
// command with a body) a short body builder.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "client/client.h"
#include "error.h"

namespace kestro::cmd {

// When a member or parameter is sent.
enum class Send {
  kAlways,    // the value, possibly empty or false
  kNonEmpty,  // empty text, empty list or false sends nothing
  kGiven,     // whenever the option occurs on the command line
};

// The JSON kind a JSON-valued option must hold.
enum class JsonKind { kObject, kArray };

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
  // The options named by opt or json that the command does not declare, a fault of the program:
  // the request fails with it rather than going out without the member.
  const std::string& fault() const { return fault_; }

 private:
  struct Impl;
  cli::Option* Declared(std::string_view option);

  cli::Command* cmd_;
  std::unique_ptr<Impl> impl_;
  std::string fault_;
};

using BodyBuilder = std::function<Status(Body&, const std::vector<std::string>& args)>;
using RequestBuilder =
    std::function<Status(cli::Command&, const std::vector<std::string>& args, client::ApiRequest&)>;

// Declarations of the row's options; the texts must be static.
cli::OptionDecl Str(std::string_view name, std::string_view help,
                    std::span<const std::string_view> choices = {});
cli::OptionDecl Flag(std::string_view name, std::string_view help);
cli::OptionDecl List(std::string_view name, std::string_view help,
                     std::span<const std::string_view> choices = {});
cli::OptionDecl Required(cli::OptionDecl o);

// The paging options of every listing, with the listing's own help texts; they travel as the
// query parameters of kListQuery.
std::vector<cli::OptionDecl> ListOptions(std::string_view limit, std::string_view after,
                                         std::string_view before);
inline constexpr std::array<std::string_view, 3> kListQuery = {"limit", "after", "before"};

// One command: its texts, its request and its options. Rows live in static tables (AddRows keeps
// a pointer to each), one table per group.
struct Row {
  std::string_view use{}, shortText{}, longText{};
  std::string_view method{};
  std::string_view path{};                 // template with ":name" placeholders
  std::vector<std::string_view> params{};  // placeholders filled by the positional arguments, in order
  // The positional arguments accepted; when absent, exactly one per placeholder (any number when
  // the path has none).
  std::optional<cli::ArgCheck> args{};
  std::vector<cli::OptionDecl> options{};
  std::span<const std::string_view> query{};  // options sent as query parameters of the same name
  BodyBuilder body{};                         // a JSON body built from the options
  RequestBuilder adjust{};                    // anything else about the request, after the body
};

struct Env;

// The handler of a command declared by a row: the frame run on that row, in the program's
// environment.
struct FrameHandler {
  const Row* row;
  const Env* env;
  Status operator()(cli::Command& c, const std::vector<std::string>& args) const;
};

// Attaches one command per row to the group.
void AddRows(cli::Command& group, std::span<const Row> rows, const Env& env);
// A group command (no handler); `fill` adds its commands when they are first looked at.
cli::Command& Group(cli::Command& parent, std::string_view use, std::string_view shortText,
                    std::string_view longText, void (*fill)(cli::Command&, const Env&), const Env& env);

// The request a row makes with the options and arguments of this run.
Status BuildCall(cli::Command& c, const std::vector<std::string>& args, const Row& row,
                 client::ApiRequest& call);

// The handler frame: settings, client, the request, the rendered answer.
Status RunFrame(cli::Command& c, const std::vector<std::string>& args, const Row& row, const Env& env);

}  // namespace kestro::cmd
