/*
 * Adds the domains command group, with rows to list, create, get, update, delete and verify
 * domains. AddDomains passes DomainCommands to Group, and that function hands its static table to
 * AddRows. Create and update carry a body, and both get their tracking, TLS and capability members
 * from SettingsBody. The value arrays at the top are attached to the options that accept a fixed
 * set of words.
 */
#include "cmd/frame.h"
#include "cmd/root.h"

namespace kestro::cmd {

namespace {

// The same four names are spelled out in the help of create, once in the long text and once in the
// region option. A change here has to be repeated in both.
constexpr std::string_view kRegions[] = {"us-east-1", "eu-west-1", "sa-east-1", "ap-northeast-1"};
// Attached to the tls option of both create and update, whose help texts repeat the two words.
constexpr std::string_view kTLSModes[] = {"opportunistic", "enforced"};
// One list serves the sending and receiving options of both commands, so a word added here becomes
// part of all four.
constexpr std::string_view kCapability[] = {"enabled", "disabled"};

// The settings create and update share. Tracking flags travel whenever typed,
// so "--open-tracking=false" can switch tracking off; capabilities form an
// object only when there is something to put in it.
void SettingsBody(Body& b) {
  // Both rows that lead here must declare the five options read in this function: open-tracking,
  // click-tracking, tls, sending and receiving. Renaming one means changing this function and both
  // option lists.
  b.opt("openTracking", "open-tracking", Send::kGiven)
      .opt("clickTracking", "click-tracking", Send::kGiven)
      .opt("tls", "tls", Send::kNonEmpty);
  // The nested body is built from the same command as b, so it reads the same parsed options, but
  // it collects its members separately until it is known whether there are any.
  Body capabilities(b.command());
  capabilities.opt("sending", "sending", Send::kNonEmpty).opt("receiving", "receiving", Send::kNonEmpty);
  // With --sending enabled alone the request gains "capabilities":{"sending":"enabled"}. With
  // neither option nothing is added, where an unconditional call would send an empty object. The
  // move hands the nested body over, so capabilities must not be used after this line.
  if (!capabilities.empty()) b.object("capabilities", std::move(capabilities));
}

// The name is always sent, while region and return path go out only with a value, which leaves the
// defaults named in their help to the API. The members special to create come first and the shared
// settings follow. No step here reports an error, so the result is always Ok.
Status CreateDomainBody(Body& b, const std::vector<std::string>&) {
  b.opt("name", "name", Send::kAlways)
      .opt("region", "region", Send::kNonEmpty)
      .opt("customReturnPath", "custom-return-path", Send::kNonEmpty);
  SettingsBody(b);
  return Status::Ok();
}

// Wraps SettingsBody in the signature a row's body needs, since SettingsBody takes no arguments
// list and returns no status. The domain ID is not put in the body because the path already
// carries it. With --tls enforced as the only option, the body is {"tls":"enforced"}.
Status UpdateBody(Body& b, const std::vector<std::string>&) {
  SettingsBody(b);
  return Status::Ok();
}

// Get, update and delete share one path and are told apart by method alone, so a copied row needs
// its method checked as well as its path. Verify is a POST to a path of its own and has no body
// function, as the domain ID in the path says everything. The update row leaves out name, region
// and custom-return-path, because UpdateBody does not read them; an option added there has no
// effect until a body function picks it up.
void DomainCommands(cli::Command& group, const Env& env) {
  static const Row kRows[] = {
      {.use = "list",
       .shortText = "List all domains",
       .longText = "List all domains associated with your account. Returns domain names,\n"
                   "verification status, capabilities, region, and configuration.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro domains list\n"
                   "  kestro domains list --limit 50\n"
                   "  kestro domains list --json",
       .method = "GET",
       .path = "/domains",
       .options = ListOptions("Max domains to return (1-100)", "Return domains after this ID",
                              "Return domains before this ID"),
       .query = kListQuery},
      {.use = "create",
       .shortText = "Create a new domain",
       .longText =
           "Create a new domain for sending and receiving emails. The domain will\n"
           "be created with DNS records that need to be verified. Once verified, you\n"
           "can send emails from the domain through the Kestro API.\n"
           "\n"
           "Regions: us-east-1, eu-west-1, sa-east-1, ap-northeast-1\n"
           "TLS modes: opportunistic (default), enforced\n"
           "\n"
           "Examples:\n"
           "  kestro domains create --name example.com\n"
           "  kestro domains create --name example.com --region eu-west-1 --open-tracking --click-tracking\n"
           "  kestro domains create --name example.com --tls enforced --sending enabled --receiving enabled",
       .method = "POST",
       .path = "/domains",
       .options =
           {
               Required(Str("name", "Domain name, e.g. 'example.com' (required)")),
               Str("region", "Region: us-east-1, eu-west-1, sa-east-1, ap-northeast-1. Default: us-east-1",
                   kRegions),
               Str("custom-return-path", "Subdomain for Return-Path (SPF/DMARC). Default: send"),
               Flag("open-tracking", "Track email open rates"),
               Flag("click-tracking", "Track link clicks in HTML emails"),
               Str("tls", "TLS mode: opportunistic (default) or enforced", kTLSModes),
               Str("sending", "Sending capability: enabled or disabled. Default: enabled", kCapability),
               Str("receiving", "Receiving capability: enabled or disabled. Default: disabled", kCapability),
           },
       .body = CreateDomainBody},
      {.use = "get <domain-id>",
       .shortText = "Retrieve a domain",
       .longText = "Retrieve detailed information about a specific domain including its\n"
                   "status, DNS records, capabilities, and configuration.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro domains get d91cd9bd-1176-453e-8fc1-35364d380206\n"
                   "  kestro domains get d91cd9bd-... --json",
       .method = "GET",
       .path = "/domains/:domainId",
       .params = {"domainId"}},
      {.use = "update <domain-id>",
       .shortText = "Update a domain",
       .longText = "Update a domain's tracking settings, TLS configuration, and capabilities.\n"
                   "\n"
                   "TLS modes: opportunistic (default), enforced\n"
                   "Capabilities: enabled, disabled (at least one must remain enabled)\n"
                   "\n"
                   "Examples:\n"
                   "  kestro domains update d91cd9bd-... --open-tracking --click-tracking\n"
                   "  kestro domains update d91cd9bd-... --tls enforced\n"
                   "  kestro domains update d91cd9bd-... --sending enabled --receiving enabled",
       .method = "PATCH",
       .path = "/domains/:domainId",
       .params = {"domainId"},
       .options =
           {
               Flag("open-tracking", "Track email open rates"),
               Flag("click-tracking", "Track link clicks in HTML emails"),
               Str("tls", "TLS mode: opportunistic or enforced", kTLSModes),
               Str("sending", "Sending capability: enabled or disabled", kCapability),
               Str("receiving", "Receiving capability: enabled or disabled", kCapability),
           },
       .body = UpdateBody},
      {.use = "delete <domain-id>",
       .shortText = "Delete a domain",
       .longText = "Remove a domain from your account. Use this when a domain is no longer\n"
                   "needed or to clean up unused domains.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro domains delete d91cd9bd-1176-453e-8fc1-35364d380206",
       .method = "DELETE",
       .path = "/domains/:domainId",
       .params = {"domainId"}},
      {.use = "verify <domain-id>",
       .shortText = "Verify a domain",
       .longText = "Trigger verification for a domain. The domain will be temporarily\n"
                   "marked as pending while verification is in progress. This initiates the\n"
                   "complete domain verification cycle and will trigger domain.updated webhook\n"
                   "events as the status changes.\n"
                   "\n"
                   "Examples:\n"
                   "  kestro domains verify d91cd9bd-1176-453e-8fc1-35364d380206",
       .method = "POST",
       .path = "/domains/:domainId/verify",
       .params = {"domainId"}},
  };
  AddRows(group, kRows, env);
}

}  // namespace

// Passes env on unchanged, so the rows are registered with the same environment as the caller's
// other commands.
void AddDomains(cli::Command& root, const Env& env) {
  Group(root, "domains", "Manage sending and receiving domains",
        "Manage email sending and receiving domains in Kestro.\n"
        "\n"
        "A domain must be created and verified before you can send emails from it.\n"
        "Domains can be configured with sending and receiving capabilities, custom\n"
        "return paths, tracking settings (open and click tracking), and TLS\n"
        "requirements. Each domain generates DNS records (SPF, DKIM, MX) that must\n"
        "be added to your domain's DNS configuration for verification.",
        DomainCommands, env);
}

}  // namespace kestro::cmd
