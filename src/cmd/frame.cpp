/*
 * Turns a declared Row into a command that runs. AddRows stores pointers to the row and the Env in
 * a FrameHandler; on a run these reach RunFrame, which resolves the settings, has BuildCall
 * assemble the request, sends it and prints the answer. While a row's builder fills a Body, the
 * first undeclared option is remembered in fault_, which BuildCall checks once the builder
 * returns. Rows and Env must outlive the command tree.
 */
#include "cmd/frame.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "cmd/env.h"
#include "cmd/root.h"
#include "cmd/trace.h"
#include "config/config.h"
#include "json/json.h"
#include "output/output.h"
#include "output/terminal.h"

namespace kestro::cmd {

// Starting from an object instead of null makes a body without members an empty object.
struct Body::Impl {
  json::Value object = json::Value::object();
};

Body::Body(cli::Command& c) : cmd_(&c), impl_(std::make_unique<Impl>()) {}
// The moves and the destructor are defaulted here, where Impl is complete, because unique_ptr
// needs the full type to delete it. A moved-from Body has a null impl_ and must be assigned again
// before it can build anything.
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

namespace {

bool Wanted(const cli::Option& o, Send when) {
  switch (when) {
    case Send::kAlways:
      return true;
    case Send::kGiven:
      return o.given;
    // This judges the value, not whether the option was typed: a flag explicitly set to false
    // sends nothing here, yet goes out as false under kGiven.
    case Send::kNonEmpty:
      switch (o.kind) {
        case cli::OptionKind::kString:
          return !o.text.empty();
        case cli::OptionKind::kBool:
          return o.flag;
        case cli::OptionKind::kStringList:
          return !o.items.empty();
      }
  }
  return false;
}

// When the kind check fails, out already holds the parsed value, so use it only on success. For
// option "variables" with kArray, the text {} parses but gives "invalid --variables JSON: expected
// an array, found " and the kind's name.
Status DecodeInto(std::string_view option, std::string_view text, JsonKind kind, json::Value& out) {
  std::string prefix = "invalid --" + std::string(option) + " JSON: ";
  if (Status s = json::ReadExact(text, out); !s) return Status::Fail(prefix + s.message());
  bool ok = out.is_null() || (kind == JsonKind::kObject ? out.is_object() : out.is_array());
  if (!ok) {
    return Status::Fail(prefix + "expected " + (kind == JsonKind::kObject ? "an object" : "an array") +
                        ", found " + json::KindName(out));
  }
  return Status::Ok();
}

}  // namespace

// Returns null for an undeclared name so that the caller skips the member. Later faults do not
// replace the first.
cli::Option* Body::Declared(std::string_view option) {
  cli::Option* o = cmd_->FindOption(option);
  if (o == nullptr && fault_.empty()) fault_ = "option --" + std::string(option) + " is not declared";
  return o;
}

Body& Body::opt(std::string_view member, std::string_view option, Send when) {
  cli::Option* o = Declared(option);
  if (o == nullptr || !Wanted(*o, when)) return *this;
  std::string key(member);
  switch (o->kind) {
    case cli::OptionKind::kString:
      impl_->object[key] = o->text;
      break;
    case cli::OptionKind::kBool:
      impl_->object[key] = o->flag;
      break;
    case cli::OptionKind::kStringList:
      impl_->object[key] = o->items;
      break;
  }
  return *this;
}

Status Body::json(std::string_view member, std::string_view option, JsonKind kind, Send when) {
  cli::Option* o = Declared(option);
  // An undeclared option returns Ok as well; the fault it leaves behind is what makes BuildCall
  // fail.
  if (o == nullptr || !Wanted(*o, when)) return Status::Ok();
  json::Value v;
  // Decoding goes into a local value, so a failure leaves the body as it was.
  if (Status s = DecodeInto(option, o->text, kind, v); !s) return s;
  impl_->object[std::string(member)] = std::move(v);
  return Status::Ok();
}

Body& Body::str(std::string_view member, std::string_view value) {
  impl_->object[std::string(member)] = std::string(value);
  return *this;
}

Body& Body::boolean(std::string_view member, bool value) {
  impl_->object[std::string(member)] = value;
  return *this;
}

Body& Body::strings(std::string_view member, const std::vector<std::string>& values) {
  impl_->object[std::string(member)] = values;
  return *this;
}

Body& Body::raw(std::string_view member, std::string_view jsonText) {
  impl_->object[std::string(member)] = json::Verbatim(jsonText);
  return *this;
}

Body& Body::object(std::string_view member, Body&& inner) {
  // The inner body is consumed here, so its fault has to move outward or BuildCall would never see
  // it. A fault already held by the outer body wins.
  if (fault_.empty()) fault_ = std::move(inner.fault_);
  impl_->object[std::string(member)] = std::move(inner.impl_->object);
  return *this;
}

Body& Body::append(std::string_view member, Body&& inner) {
  if (fault_.empty()) fault_ = std::move(inner.fault_);
  json::Value& arr = impl_->object[std::string(member)];
  // A member that does not exist yet starts as null and becomes an array here. One that holds
  // something other than an array is replaced, and its old value is lost.
  if (!arr.is_array()) arr = json::Value::array();
  arr.push_back(std::move(inner.impl_->object));
  return *this;
}

bool Body::empty() const { return impl_->object.empty(); }

std::string Body::Encode() const { return json::Write(impl_->object); }

cli::OptionDecl Str(std::string_view name, std::string_view help, std::span<const std::string_view> choices) {
  return {.name = name, .kind = cli::OptionKind::kString, .help = help, .choices = choices};
}
cli::OptionDecl Flag(std::string_view name, std::string_view help) {
  return {.name = name, .kind = cli::OptionKind::kBool, .help = help, .defaultValue = "false"};
}
cli::OptionDecl List(std::string_view name, std::string_view help,
                     std::span<const std::string_view> choices) {
  return {.name = name,
          .kind = cli::OptionKind::kStringList,
          .help = help,
          .defaultValue = "[]",
          .choices = choices};
}
cli::OptionDecl Required(cli::OptionDecl o) {
  o.required = true;
  return o;
}

std::vector<cli::OptionDecl> ListOptions(std::string_view limit, std::string_view after,
                                         std::string_view before) {
  // These names must match kListQuery, because BuildCall looks up each query name as an option.
  return {Str("limit", limit), Str("after", after), Str("before", before)};
}

Status BuildCall(cli::Command& c, const std::vector<std::string>& args, const Row& row,
                 client::ApiRequest& call) {
  call.method = std::string(row.method);
  call.path = std::string(row.path);
  // Pairs arguments with placeholders by position: params {"id"} with args {"abc", "x"} sets id to
  // "abc" and leaves "x" to the body builder or adjust, which receive the whole list.
  for (size_t i = 0; i < row.params.size() && i < args.size(); ++i)
    call.params[std::string(row.params[i])] = args[i];
  for (std::string_view q : row.query) call.query[std::string(q)] = c.GetString(q);
  if (row.body) {
    Body body(c);
    Status built = row.body(body, args);
    // The fault is tested before the builder's own status, since a builder can return Ok after
    // naming an undeclared option. The body is set only when both are clear, so a failed build
    // leaves call.body untouched.
    if (!body.fault().empty()) return Status::Fail("internal error: " + body.fault());
    if (!built) return built;
    call.body = body.Encode();
  }
  // Running last lets adjust see the finished method, path, query and body, and change them.
  if (row.adjust) return row.adjust(c, args, call);
  return Status::Ok();
}

namespace {
// The output mode chosen by --raw, --json and --output, in that order.
std::string ResolveOutputMode(cli::Command& c) {
  if (c.GetBool("raw")) return "raw";
  if (c.GetBool("json")) return "json";
  return c.GetString("output");
}
}  // namespace

Status RunFrame(cli::Command& c, const std::vector<std::string>& args, const Row& row, const Env& env) {
  auto settings = config::Resolve(c.GetString("api-key"), c.GetString("base-url"), env.variable);
  if (!settings) return settings.status();
  client::ApiRequest call;
  if (Status s = BuildCall(c, args, row, call); !s) return s;
  const std::string& key = settings->apiKey;
  // c.err() is the terminal-safe stream when standard error is a terminal: the trace's text
  // from the server goes through it like every other message.
  client::TraceSink trace = TraceWanted(env.variable("KESTRO_DEBUG")) ? NewTrace(c.err(), key) : nullptr;

  // The server may quote the key it was sent, in an error body or an answer, and a failure may
  // name a URL of the server's choosing: wherever its text is shown, the key is masked.
  output::MaskedStream err(c.err(), key, settings->apiKeyShown);
  client::Client client = client::New(settings->baseURL, key, env.timeout, env.perform, env.sleep);
  client.apiKeyShown = settings->apiKeyShown;
  client.network = client::NetworkFrom(env.variable);
  client.trace = std::move(trace);
  // The callback holds err by reference. Since err is declared before client, it is destroyed
  // after it and outlives the callback stored there.
  client.rateLimited = [&err](std::int64_t seconds) {
    err << "Rate limited. Retrying in " << client::FormatSeconds(seconds) << "...\n";
    err.flush();
  };
  Result<std::string> answer = client::Request(client, call);
  if (!answer) {
    // The answer of a failing status is shown as it came, before the one-line failure.
    if (const HttpAnswer* refused = answer.status().answer()) {
      err << "Error: HTTP " << refused->status << "\n";
      if (!refused->body.empty()) err << refused->body << "\n";
      err.flush();
    }
    // A failure that carries no answer, such as a transport error, skips the block above and is
    // only returned to the caller.
    return answer.status();
  }
  return output::Print(*answer, ResolveOutputMode(c), c.out(), c.err(), {key, settings->apiKeyShown});
}

Status FrameHandler::operator()(cli::Command& c, const std::vector<std::string>& args) const {
  return RunFrame(c, args, *row, *env);
}

void AddRows(cli::Command& group, std::span<const Row> rows, const Env& env) {
  // Binding by reference matters: the handler keeps &row, and a per-iteration copy would leave it
  // pointing at a dead object.
  for (const Row& row : rows) {
    cli::Command& c = group.Sub(std::string(row.use), std::string(row.shortText), std::string(row.longText));
    // An explicit check takes precedence over the count of placeholders. Without one, two params
    // require exactly two arguments, and a row with no params keeps the command's default check.
    if (row.args) {
      c.args = *row.args;
    } else if (!row.params.empty()) {
      c.args = cli::ArgCheck::Exact(static_cast<int>(row.params.size()));
    }
    for (const cli::OptionDecl& o : row.options) c.AddOption(o);
    c.run = FrameHandler{&row, &env};
  }
}

cli::Command& Group(cli::Command& parent, std::string_view use, std::string_view shortText,
                    std::string_view longText, void (*fill)(cli::Command&, const Env&), const Env& env) {
  cli::Command& group = parent.Sub(std::string(use), std::string(shortText), std::string(longText));
  // The function pointer is copied but env is held by reference, because fill runs only later,
  // after Group has returned.
  group.Later([fill, &env](cli::Command& g) { fill(g, env); });
  return group;
}

}  // namespace kestro::cmd
