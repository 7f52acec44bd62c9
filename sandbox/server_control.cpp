#include "server_control.h"

#include "control_routes.h"
#include "inbox.h"

namespace kestro::sandbox {

void AnswerControl(ServerCall& call, const std::map<std::string, std::string>& query, bool tls) {
  const httplib::Request& req = call.req;
  httplib::Response& res = call.res;
  if (auto refusal = RefuseCrossSite(req, tls)) return Answer(res, 403, *refusal);
  // HEAD is answered as GET, whose body httplib then leaves out.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::vector<std::string> segments = Segments(call.path);
  segments.erase(segments.begin());  // "_sandbox"
  const ControlRoute* route = FindControlRoute(method, segments);
  // The server's own rows have no parameters and are taken only as spelled: RefuseCrossSite reads
  // the path as sent, and must see the stream of changes that is served.
  if (route && route->layer == ControlLayer::kServer && call.path == route->pattern)
    return std::get<ServerHandler>(route->handler)(call);
  // The Api finds the same row, and answers nothing for a path that none of its rows matches.
  std::optional<ApiAnswer> answer = call.account.api.Control({method, segments, query, call.body, ""});
  if (!answer) return Answer(res, 404, ErrorBody(404, "not_found", "Unknown sandbox control endpoint."));
  res.status = answer->status;
  for (const auto& [name, value] : answer->headers) res.set_header(name, value);
  res.set_content(answer->body, answer->contentType);
}

void StreamRoute(ServerCall& call) { StreamChanges(call.req, call.path, call.account.api, call.res); }

}  // namespace kestro::sandbox
