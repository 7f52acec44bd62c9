#include "cmd/frame.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "cmd/env.h"
#include "cmd/root.h"
#include "cmd/trace.h"
#include "config/config.h"
#include "json/json.h"
#include "output/output.h"

namespace kestro::cmd {

struct Body::Impl {
  json::Value object = json::Value::object();
};

Body::Body(cli::Command& c) : cmd_(&c), impl_(std::make_unique<Impl>()) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

namespace {

bool Wanted(cli::Command& c, std::string_view option, Send when) {
  switch (when) {
    case Send::Always:
      return true;
    case Send::Given:
      return c.Given(option);
    case Send::NonEmpty: {
      cli::Option* o = c.FindOption(option);
      if (o == nullptr) return false;
      switch (o->kind) {
        case cli::OptionKind::String:
          return !o->text.empty();
        case cli::OptionKind::Bool:
          return o->flag;
        case cli::OptionKind::StringList:
          return !o->items.empty();
      }
    }
  }
  return false;
}

const char* KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      return "an object";
    case json::Value::value_t::array:
      return "an array";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

Status DecodeInto(std::string_view option, std::string_view text, JsonKind kind, json::Value& out) {
  std::string prefix = "invalid --" + std::string(option) + " JSON: ";
  if (Status s = json::Read(text, out); !s) return Status::Fail(prefix + s.message());
  bool ok = out.is_null() || (kind == JsonKind::Object ? out.is_object() : out.is_array());
  if (!ok) {
    return Status::Fail(prefix + "expected " + (kind == JsonKind::Object ? "an object" : "an array") +
                        ", found " + KindName(out));
  }
  return Status::Ok();
}

}  // namespace

Status DecodeJSONOption(std::string_view option, std::string_view text, JsonKind kind, std::string& encoded) {
  json::Value v;
  if (Status s = DecodeInto(option, text, kind, v); !s) return s;
  encoded = json::Write(v);
  return Status::Ok();
}

Body& Body::opt(std::string_view member, std::string_view option, Send when) {
  if (!Wanted(*cmd_, option, when)) return *this;
  cli::Option* o = cmd_->FindOption(option);
  if (o == nullptr) return *this;
  std::string key(member);
  switch (o->kind) {
    case cli::OptionKind::String:
      impl_->object[key] = o->text;
      break;
    case cli::OptionKind::Bool:
      impl_->object[key] = o->flag;
      break;
    case cli::OptionKind::StringList:
      impl_->object[key] = o->items;
      break;
  }
  return *this;
}

Status Body::json(std::string_view member, std::string_view option, JsonKind kind, Send when) {
  if (!Wanted(*cmd_, option, when)) return Status::Ok();
  json::Value v;
  if (Status s = DecodeInto(option, cmd_->GetString(option), kind, v); !s) return s;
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
  impl_->object[std::string(member)] = std::move(inner.impl_->object);
  return *this;
}

Body& Body::append(std::string_view member, Body&& inner) {
  json::Value& arr = impl_->object[std::string(member)];
  if (!arr.is_array()) arr = json::Value::array();
  arr.push_back(std::move(inner.impl_->object));
  return *this;
}

bool Body::empty() const { return impl_->object.empty(); }

std::string Body::Encode() const { return json::Write(impl_->object); }

OptionSpec Str(std::string name, std::string help, std::vector<std::string> choices) {
  return {cli::OptionKind::String, std::move(name), std::move(help), false, std::move(choices)};
}
OptionSpec Flag(std::string name, std::string help) {
  return {cli::OptionKind::Bool, std::move(name), std::move(help), false, {}};
}
OptionSpec List(std::string name, std::string help, std::vector<std::string> choices) {
  return {cli::OptionKind::StringList, std::move(name), std::move(help), false, std::move(choices)};
}
OptionSpec Required(OptionSpec o) {
  o.required = true;
  return o;
}

Status RunFrame(cli::Command& c, const std::vector<std::string>& args, const CommandSpec& decl) {
  const Env& env = EnvOf(c);
  auto key = config::ResolveAPIKey(c.GetString("api-key"), env.getenv);
  if (!key) return key.status();
  client::Client client = client::New(config::ResolveBaseURL(c.GetString("base-url")), *key, env.timeout);
  client.sleep = env.sleep;
  client.perform = env.perform;
  // c.err() is the terminal-safe stream when standard error is a terminal: the trace's text
  // from the server goes through it like every other message.
  if (TraceWanted(env.getenv("KESTRO_DEBUG"))) client.trace = NewTrace(c.err(), *key);

  Call call{.method = decl.method, .path = decl.path};
  for (size_t i = 0; i < decl.params.size() && i < args.size(); ++i) call.params[decl.params[i]] = args[i];
  for (const auto& q : decl.query) call.query[q] = c.GetString(q);
  if (decl.body) {
    Body body(c);
    if (Status s = decl.body(body, args); !s) return s;
    call.body = body.Encode();
  }
  if (decl.adjust) {
    if (Status s = decl.adjust(c, args, call); !s) return s;
  }
  auto answer = client::Request(client, call, c.err());
  if (!answer) return answer.status();
  output::Print(*answer, ResolveOutputMode(c), c.out(), c.err());
  return Status::Ok();
}

cli::Command& Add(cli::Command& parent, CommandSpec decl) {
  cli::Command& c = parent.Sub(decl.use, decl.shortText, decl.longText);
  c.args = decl.args;
  for (const auto& o : decl.options) {
    cli::Option* added = nullptr;
    switch (o.kind) {
      case cli::OptionKind::String:
        added = &c.AddString(o.name, o.help);
        break;
      case cli::OptionKind::Bool:
        added = &c.AddBool(o.name, o.help);
        break;
      case cli::OptionKind::StringList:
        added = &c.AddStringList(o.name, o.help);
        break;
    }
    added->required = o.required;
    added->choices = o.choices;
  }
  auto shared = std::make_shared<CommandSpec>(std::move(decl));
  c.run = [shared](cli::Command& self, const std::vector<std::string>& args) {
    return RunFrame(self, args, *shared);
  };
  return c;
}

cli::Command& Group(cli::Command& parent, std::string use, std::string shortText, std::string longText) {
  return parent.Sub(std::move(use), std::move(shortText), std::move(longText));
}

namespace {
cli::ArgCheck CountOf(const std::vector<std::string>& params) {
  return params.empty() ? cli::ArgCheck::Any() : cli::ArgCheck::Exact(static_cast<int>(params.size()));
}
}  // namespace

CommandSpec ListCommand(std::string use, std::string shortText, std::string longText, std::string path,
                        ListHelp help, std::vector<std::string> params) {
  CommandSpec s;
  s.use = std::move(use);
  s.shortText = std::move(shortText);
  s.longText = std::move(longText);
  s.args = CountOf(params);
  s.path = std::move(path);
  s.params = std::move(params);
  s.options = {Str("limit", std::move(help.limit)), Str("after", std::move(help.after)),
               Str("before", std::move(help.before))};
  s.query = {"limit", "after", "before"};
  return s;
}

CommandSpec GetCommand(std::string use, std::string shortText, std::string longText, std::string path,
                       std::vector<std::string> params) {
  CommandSpec s;
  s.use = std::move(use);
  s.shortText = std::move(shortText);
  s.longText = std::move(longText);
  s.args = CountOf(params);
  s.path = std::move(path);
  s.params = std::move(params);
  return s;
}

CommandSpec DeleteCommand(std::string use, std::string shortText, std::string longText, std::string path,
                          std::vector<std::string> params) {
  CommandSpec s = GetCommand(std::move(use), std::move(shortText), std::move(longText), std::move(path),
                             std::move(params));
  s.method = "DELETE";
  return s;
}

CommandSpec ActionCommand(std::string use, std::string shortText, std::string longText, std::string path,
                          std::vector<std::string> params) {
  CommandSpec s = GetCommand(std::move(use), std::move(shortText), std::move(longText), std::move(path),
                             std::move(params));
  s.method = "POST";
  return s;
}

}  // namespace kestro::cmd
