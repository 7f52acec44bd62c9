// Domains: the DNS records a new one gets, verification, and the check --strict makes on senders.
#include "ascii.h"
#include "clock.h"
#include "events.h"
#include "records.h"
#include "routes.h"

namespace kestro::sandbox {

// The records start out as `not_started`. VerifyDomain moves them to `pending` and MarkVerified to
// `verified`, each time together with the domain's own status.
json DnsRecords(const std::string& domain, const std::string& region) {
  auto record = [](const char* kind, const char* type, std::string name, std::string value) {
    return json{{"record", kind},          {"type", type},
                {"name", std::move(name)}, {"value", std::move(value)},
                {"ttl", "Auto"},           {"status", "not_started"}};
  };
  json records = json::array();
  records.push_back(record("SPF", "MX", "send", "feedback-smtp." + region + ".sandbox.invalid"));
  records.push_back(record("SPF", "TXT", "send", "v=spf1 include:spf.sandbox.invalid ~all"));
  records.push_back(
      record("DKIM", "TXT", "kestro._domainkey", "p=FCTzFP9OLSlXZCn9JTNRZBIUQ4DG" + NewSecret(40)));
  records.back()["name"] = "kestro._domainkey." + domain;
  return records;
}

// Verification takes as long as a delivery: long enough for a test to see it pending, and the
// clock moves it on like everything else timed.
Reply VerifyDomain(State& st, Call& c) {
  json* domain = Find(st, c.family, c.last());
  if (!domain) return NotFound("Domain");
  // A domain already verified is answered with 200 and left as it is, so asking again does not put
  // it back to pending. Asking twice while pending adds a second timer, which changes nothing: the
  // first one due verifies the domain, and the timer acts only on a pending one.
  if ((*domain).value("status", "") != "verified") {
    (*domain)["status"] = "pending";
    for (json& r : (*domain)["records"]) r["status"] = "pending";
    TouchRecord(st, *domain);
    ScheduleAt(st, SandboxNowMs(st) + st.policy.deliveryDelayMs,
               {{"kind", "verify_domain"}, {"domain_id", (*domain)["id"]}});
  }
  return {200, {{"object", "domain"}, {"id", (*domain)["id"]}}};
}

// The timer and VerifyDomainNow both end here, so a domain looks the same whichever way it was
// verified.
void MarkVerified(State& st, json& domain) {
  domain["status"] = "verified";
  for (json& r : domain["records"]) r["status"] = "verified";
  TouchRecord(st, domain);
}

Reply VerifyDomainNow(State& st, const std::string& ref) {
  json* domain = Find(st, FamilyNamed("domains"), ref);
  if (!domain) return NotFound("Domain");
  MarkVerified(st, *domain);
  return {200, {{"object", "domain"}, {"id", (*domain)["id"]}, {"status", "verified"}}};
}

// No value means the sender may pass, which is also the answer for any sender when the policy is
// not strict.
std::optional<Reply> CheckSender(State& st, const json& from) {
  if (!st.policy.strict || !from.is_string()) return std::nullopt;
  std::string address = from;
  size_t open = address.rfind('<');
  if (open != std::string::npos) address = address.substr(open + 1, address.find('>', open) - open - 1);
  const std::string name = ToLowerASCII(address.substr(address.find('@') + 1));
  // The whole name must match: a verified example.com does not cover mail.example.com.
  for (const json& domain : AllRecords(st, "domains"))
    if (domain.value("name", "") == name && domain.value("status", "") == "verified") return std::nullopt;
  return Fail(403, "validation_error",
              "The " + name +
                  " domain is not verified. Add and verify it with `kestro domains`, or in the "
                  "sandbox with POST /_sandbox/domains/{id}/verify.");
}

}  // namespace kestro::sandbox
