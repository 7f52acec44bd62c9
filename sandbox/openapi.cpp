// The description of the REST API the sandbox serves, in OpenAPI 3.1, made when it is asked for
// from the route table and the member tables the handlers check bodies with: what it says is what
// the sandbox does, and a route or member added to the tables shows in it without more work.

#include <cctype>
#include <map>
#include <set>

#include "ascii.h"
#include "control_routes.h"
#include "events.h"
#include "routes.h"

namespace kestro::sandbox {

namespace {

// Declared ahead because ObjectSchema and Schema call each other, one level of nesting at a time.
// The recursion ends at members without a shape, so a member table must not contain itself.
json Schema(const Member& member);

// A single type is written as a bare string and several as a list: kString gives "string", kNull |
// kString gives ["null","string"]. OpenAPI 3.1 takes both forms, and null is a type there like the
// others.
json Types(unsigned bits) {
  json types = json::array();
  if (bits & kNull) types.push_back("null");
  if (bits & kBoolean) types.push_back("boolean");
  if (bits & kNumber) types.push_back("number");
  if (bits & kString) types.push_back("string");
  if (bits & kArray) types.push_back("array");
  if (bits & kObject) types.push_back("object");
  return types.size() == 1 ? types[0] : types;
}

// An object whose members are `shape` (those given at `mode`), unknown ones allowed: the sandbox
// warns of them, and refuses them only under --strict.
json ObjectSchema(std::span<const Member> shape, unsigned mode,
                  const std::vector<std::string_view>& required) {
  json schema = {{"type", "object"}, {"properties", json::object()}};
  // Joins the route's own list with the members flagged as required. Being a set, it names a
  // member found in both only once, as JSON Schema demands of "required".
  std::set<std::string> needed(required.begin(), required.end());
  for (const Member& member : shape) {
    if (!(member.when & mode)) continue;
    // "*" stands for members of whatever name, so its schema describes the additional properties.
    // It is no real name and must not reach "properties" or "required".
    if (member.name == "*") {
      schema["additionalProperties"] = Schema(member);
      continue;
    }
    schema["properties"][std::string(member.name)] = Schema(member);
    if (member.required) needed.insert(std::string(member.name));
  }
  if (!needed.empty()) schema["required"] = json(needed);
  return schema;
}

// Describes one member, its shape included. A member that may be both an object and an array gets
// "properties" and "items" side by side, each of which JSON Schema applies only to a value of its
// own kind.
json Schema(const Member& member) {
  json schema = {{"type", Types(member.types)}};
  if ((member.types & kObject) && !member.shape.empty()) {
    // Nested members are picked with kAnyTime, whatever mode the outer object was built for. The
    // parts are copied one by one because taking the whole object would replace "type", which may
    // allow more than an object.
    json object = ObjectSchema(member.shape, kAnyTime, {});
    schema["properties"] = object["properties"];
    if (object.contains("required")) schema["required"] = object["required"];
    if (object.contains("additionalProperties"))
      schema["additionalProperties"] = object["additionalProperties"];
  }
  if (member.types & kArray) {
    // With no element types given, the items schema is empty, which accepts any value. Otherwise
    // the member's shape describes the elements, when these can be objects.
    json items = member.elements ? json{{"type", Types(member.elements)}} : json::object();
    if ((member.elements & kObject) && !member.shape.empty()) {
      json object = ObjectSchema(member.shape, kAnyTime, {});
      items["properties"] = object["properties"];
      if (object.contains("required")) items["required"] = object["required"];
    }
    schema["items"] = std::move(items);
  }
  return schema;
}

// "/emails/:id/cancel" -> "/emails/{id}/cancel", and the parameters' names in order.
std::pair<std::string, std::vector<std::string>> Template(std::string_view pattern) {
  std::string path;
  std::vector<std::string> names;
  size_t at = 0;
  while (at < pattern.size()) {
    // The search starts one past `at` because `at` is itself on a slash. In "/emails/:id/cancel"
    // the parts are "/emails", "/:id" and "/cancel", starting at 0, 7 and 11; each keeps its
    // slash, so joining them needs no separator.
    size_t end = pattern.find('/', at + 1);
    std::string_view part =
        pattern.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.starts_with("/:")) {
      names.emplace_back(part.substr(2));
      path += "/{" + names.back() + "}";
    } else {
      path += part;
    }
    if (end == std::string_view::npos) break;
    at = end;
  }
  return {path, names};
}

// The same path spelled with the parameters' positions only, so that "/broadcasts/:id" and
// "/broadcasts/:broadcastId" are one path, as OpenAPI wants them.
std::string PathShape(const std::string& templated) {
  // The opening brace raises the flag before the character is copied, so neither it nor the name
  // gets through; the closing one then writes "{}". "/emails/{id}/cancel" becomes
  // "/emails/{}/cancel".
  std::string shape;
  bool inside = false;
  for (char c : templated) {
    if (c == '{') inside = true;
    if (!inside) shape += c;
    if (c == '}') {
      inside = false;
      shape += "{}";
    }
  }
  return shape;
}

// Drops whatever is not a letter or digit and capitalises what follows it: POST with
// "/emails/{id}/cancel" gives "postEmailsIdCancel". Ids must be unique in the document, so two
// paths of one method must differ in more than punctuation.
std::string OperationId(std::string_view method, const std::string& path) {
  std::string id = ToLowerASCII(method);
  bool upper = true;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      id += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return id;
}

// Without json200 the 200 answer has no "content", so no JSON body is promised. "default" covers
// every status not listed, which spares naming each refusal.
json Responses(bool json200) {
  json ok = {{"description", "Done."}};
  if (json200) ok["content"] = {{"application/json", {{"schema", {{"type", "object"}}}}}};
  return {{"200", ok},
          {"default",
           {{"description", "Refused, in the API's error shape."},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}}}};
}

// Adds an operation to `paths`, under the spelling its path was first given.
void AddOperation(json& paths, std::map<std::string, std::string>& spelled, std::string_view method,
                  std::string_view pattern, json operation) {
  const std::string templated = Template(pattern).first;
  // emplace leaves an existing entry alone, so the first spelling wins: after "/broadcasts/{id}",
  // a route given as "/broadcasts/{broadcastId}" is filed under "/broadcasts/{id}" as well, and
  // its operation id is made from that spelling.
  const std::string& path = spelled.emplace(PathShape(templated), templated).first->second;
  std::vector<std::string> shown = Template(std::string_view(path)).second;
  json parameters = operation.value("parameters", json::array());
  for (const std::string& name : shown)
    parameters.push_back(
        {{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  if (!parameters.empty()) operation["parameters"] = std::move(parameters);
  operation["operationId"] = OperationId(method, path);
  // A second route with the same method and path shape would replace the first one here.
  paths[path][ToLowerASCII(method)] = std::move(operation);
}

}  // namespace

// Files the API's routes first and the sandbox's own after them, through one `spelled` map, so an
// API route's spelling of a path holds for both. The webhooks and the shared parts are added last.
json OpenApiDocument(const std::string& baseUrl) {
  json paths = json::object();
  std::map<std::string, std::string> spelled;
  for (const RouteDoc& route : ApiRoutes()) {
    // A route with an empty member table gets no "requestBody" at all, not an empty one.
    json operation = {{"tags", {std::string(route.family)}}, {"responses", Responses(true)}};
    if (!route.body.empty())
      operation["requestBody"] = {
          {"required", true},
          {"content",
           {{"application/json", {{"schema", ObjectSchema(route.body, route.mode, route.required)}}}}}};
    // Only these two routes are described with the header, and as optional. It is set before
    // AddOperation, which takes the operation over.
    if (route.method == "POST" && (route.pattern == "/emails" || route.pattern == "/emails/batch"))
      operation["parameters"] = json::array({{{"name", "Idempotency-Key"},
                                              {"in", "header"},
                                              {"required", false},
                                              {"schema", {{"type", "string"}}}}});
    AddOperation(paths, spelled, route.method, route.pattern, std::move(operation));
  }
  for (const ControlRoute& route : ControlRoutes()) {
    // Routes that answer with a page are left out of the description.
    if (route.answer == ControlAnswer::kPage) continue;
    // The empty "security" list overrides the document-wide bearer requirement, so these routes
    // are shown as needing no key.
    json operation = {{"tags", {"sandbox"}},
                      {"summary", std::string(route.summary)},
                      {"security", json::array()},
                      {"responses", Responses(route.answer == ControlAnswer::kJson)}};
    AddOperation(paths, spelled, route.method, route.pattern, std::move(operation));
  }

  json webhooks = json::object();
  // Each event type becomes a webhook entry of its own, with "type" fixed to that one value.
  // "data" is described as an object and no further.
  for (std::string_view type : kEmailEventTypes) {
    webhooks[std::string(type)]["post"] = {
        {"summary", "The " + std::string(type) + " event, signed as Standard Webhooks are."},
        {"parameters",
         {{{"name", "webhook-id"}, {"in", "header"}, {"required", true}, {"schema", {{"type", "string"}}}},
          {{"name", "webhook-timestamp"},
           {"in", "header"},
           {"required", true},
           {"schema", {{"type", "string"}}}},
          {{"name", "webhook-signature"},
           {"in", "header"},
           {"required", true},
           {"description",
            "v1,<base64 HMAC-SHA256 of id.timestamp.body>, keyed with the webhook's signing secret."},
           {"schema", {{"type", "string"}}}}}},
        {"requestBody",
         {{"required", true},
          {"content",
           {{"application/json",
             {{"schema",
               {{"type", "object"},
                {"required", {"type", "created_at", "data"}},
                {"properties",
                 {{"type", {{"const", std::string(type)}}},
                  {"created_at", {{"type", "string"}}},
                  {"data", {{"type", "object"}}}}}}}}}}}}},
        {"responses", {{"200", {{"description", "Taken: any 2xx ends the delivery."}}}}}};
  }

  json error = {{"type", "object"},
                {"required", {"statusCode", "name", "message"}},
                {"properties",
                 {{"statusCode", {{"type", "integer"}}},
                  {"name", {{"type", "string"}}},
                  {"message", {{"type", "string"}}}}}};
  json document = json::object();
  document["openapi"] = "3.1.0";
  document["info"] = {
      {"title", "kestro-sandbox"},
      {"version", "1"},
      {"description",
       "The e-mail platform's REST API as the local sandbox serves it, and the sandbox's own routes "
       "under /_sandbox/."}};
  // Without a base URL the server is "/", which a reader resolves against the place the document
  // was loaded from.
  document["servers"] = json::array({{{"url", baseUrl.empty() ? "/" : baseUrl}}});
  // "bearer" must match the key under securitySchemes below. The empty list is that of scopes,
  // which this kind of scheme does not need.
  document["security"] = json::array({{{"bearer", json::array()}}});
  document["paths"] = std::move(paths);
  document["webhooks"] = std::move(webhooks);
  document["components"]["securitySchemes"]["bearer"] = {{"type", "http"}, {"scheme", "bearer"}};
  // The name "Error" is what the "$ref" in Responses points to; renaming one without the other
  // leaves the reference dangling.
  document["components"]["schemas"]["Error"] = std::move(error);
  return document;
}

}  // namespace kestro::sandbox
