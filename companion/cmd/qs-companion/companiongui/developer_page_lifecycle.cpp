// The developer page's lifecycle and pinned-curl sections.
#include "companion/cmd/qs-companion/companiongui/developer_page_lifecycle.h"

#include <string>

namespace companiongui {
namespace {

constexpr std::string_view kBare = htmlWriter::kBare;

void OpenForm(htmlWriter& w, const developerPageData& d, std::string_view action,
              bool noAutocomplete = false) {
  htmlAttributes a{{"method", "post"}, {"action", action}};
  if (noAutocomplete) a.emplace_back("autocomplete", "off");
  w.Open("form", a);
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", d.CSRF}});
}

void DecisionButton(htmlWriter& w, std::string_view label, std::string_view decision,
                    bool danger = false, bool noValidate = false) {
  htmlAttributes a{{"type", "submit"}, {"name", "decision"}, {"value", decision}};
  if (danger) a.emplace_back("class", "danger");
  if (noValidate) a.emplace_back("formnovalidate", kBare);
  w.Element("button", label, a);
}

void Term(htmlWriter& w, std::string_view term, std::string_view value) {
  w.Element("dt", term);
  w.Element("dd", value);
}

void CurlCooperativeForm(htmlWriter& w, const developerPageData& d) {
  const guiProductCurlView& c = d.Curl;
  OpenForm(w, d, "/curl/cooperative", true);
  w.Void("input", {{"type", "hidden"}, {"name", "decision_token"}, {"value", c.DecisionToken}});
  w.Open("p", {{"class", "warning"}});
  w.Element("strong", "Second controller warning:");
  w.Text(" both controllers share the same operating-system user.");
  w.Close("p");
  if (c.Cooperative.Pending) {
    w.Open("dl");
    Term(w, "Existing controller", c.Cooperative.ExistingAgent);
    Term(w, "New controller", c.Cooperative.NewAgent);
    Term(w, "New capabilities", c.Cooperative.NewCapabilities);
    Term(w, "Maximum simultaneous controllers", "2");
    w.Close("dl");
  }
  w.Open("label");
  w.Void("input",
         {{"type", "checkbox"}, {"name", "cooperative"}, {"value", "yes"}, {"required", kBare}});
  w.Text(" I explicitly allow this second controller");
  w.Close("label");
  DecisionButton(w, "Prepare second controller", "ADD SECOND CONTROLLER");
  DecisionButton(w, "Deny second controller", "DENY", true, true);
  w.Close("form");
}

void CurlConsentForm(htmlWriter& w, const developerPageData& d) {
  const guiProductCurlView& c = d.Curl;
  OpenForm(w, d, "/curl/consent", true);
  w.Void("input", {{"type", "hidden"}, {"name", "decision_token"}, {"value", c.DecisionToken}});
  w.Open("dl");
  Term(w, "Agent", c.Agent);
  w.Element("dt", "Agent ID");
  w.Open("dd");
  w.Element("code", c.AgentID);
  w.Close("dd");
  Term(w, "Profile / route", c.Profile + " / " + c.ApprovalRoute);
  Term(w, "Authorization expires", c.ApprovalExpiresAt);
  Term(w, "Requested access", c.Capabilities);
  w.Close("dl");
  DecisionButton(w, "Authorize this Curl session", "AUTHORIZE");
  DecisionButton(w, "Deny this request", "DENY", true);
  w.Close("form");
}

void CurlStartForm(htmlWriter& w, const developerPageData& d) {
  OpenForm(w, d, "/curl/start", true);
  w.Open("label");
  w.Text("Route ");
  w.Open("select", {{"name", "route_mode"}});
  w.Element("option", "Automatic (LAN, then Relay before first request)", {{"value", "auto"}});
  w.Element("option", "LAN only", {{"value", "lan"}});
  w.Element("option", "Relay only", {{"value", "relay"}});
  w.Close("select");
  w.Close("label");
  w.Open("label");
  w.Text(" Relay host:port ");
  w.Void("input", {{"name", "relay_address"}, {"required", kBare}, {"value", d.DefaultRelay}});
  w.Close("label");
  w.Open("label");
  w.Text(" Numeric LAN address (required for Automatic or LAN) ");
  w.Void("input",
         {{"name", "lan_public_host"}, {"inputmode", "decimal"}, {"placeholder", "192.168.1.20"}});
  w.Close("label");
  w.Element("button", "Start pinned Curl connection", {{"type", "submit"}});
  w.Close("form");
}

}  // namespace

void writeExitPolicyChoice(htmlWriter& w) {
  w.Open("label");
  w.Text("After the last authenticated connection ends ");
  w.Open("select", {{"name", "connection_exit_policy"}, {"required", kBare}});
  w.Element("option", "C \u2014 remain ready for new connections",
            {{"value", "wait"}, {"selected", kBare}});
  w.Element("option", "B \u2014 park new connections; keep this app open", {{"value", "park"}});
  w.Element("option", "A \u2014 close this Companion app", {{"value", "end"}});
  w.Close("select");
  w.Close("label");
}

void writeSecurityRelayField(htmlWriter& w) {
  w.Open("label");
  w.Text(" Incoming Security-Relay ");
  w.Void("input", {{"type", "text"},
                   {"name", "security_relay"},
                   {"maxlength", "256"},
                   {"placeholder", "auto or fixed host:port; empty keeps the saved choice"}});
  w.Close("label");
  w.Element("p",
            "Automatic asks the Registry. A fixed Relay is never replaced automatically. This "
            "local choice "
            "applies to the next start, not to an existing connection.");
}

void writeConnectionLifecycle(htmlWriter& w, const developerPageData& d) {
  const guiProductView& p = d.Product;
  if (!p.Enabled) return;
  w.Open("section", {{"id", "lifecycle"}});
  w.Element("h2", "Connection lifecycle");
  w.Open("p");
  w.Text("Chosen rule: ");
  w.Element("strong", p.ExitPolicy);
  w.Text(" \u00b7 Authenticated product connections: ");
  w.Element("strong", std::to_string(p.Active));
  w.Text(" \u00b7 ");
  w.Text(p.Parked ? "New product connections parked" : "Ready for new product connections");
  w.Close("p");
  w.Element("p",
            "Parking only stops new connections. Existing authenticated sessions remain usable.");
  if (p.OtherModeActive) {
    w.Element("p",
              "An independent diagnostic mode is active. Stop it before parking the Companion; its "
              "connections "
              "are not governed by this product rule.",
              {{"class", "warning"}});
  } else {
    OpenForm(w, d, p.Parked ? "/product/resume" : "/product/park");
    w.Element("button", p.Parked ? "Resume new connections" : "Park new connections",
              {{"type", "submit"}});
    w.Close("form");
  }
  w.Close("section");
}

void writeProductCurlCard(htmlWriter& w, const developerPageData& d) {
  const guiProductCurlView& c = d.Curl;
  if (!c.Enabled) return;
  w.Open("section", {{"id", "curl"}});
  w.Element("h2", "Without QS Link \u2014 pinned Curl");
  w.Element(
      "p",
      "Uses the operating system's stock curl with an exact TLS public-key pin. No helper download "
      "is "
      "required. Automatic may try Relay only when LAN is unreachable before the first request.");
  if (!c.Active) {
    CurlStartForm(w, d);
    w.Close("section");
    return;
  }
  if (!c.CopyText.empty()) {
    w.Element("p", "Copy this complete one-session guide to a fresh agent:");
    w.Element("textarea", c.CopyText,
              {{"readonly", kBare}, {"spellcheck", "false"}, {"rows", "14"}, {"cols", "90"}});
  }
  w.Open("p");
  w.Text("Route: ");
  w.Text(c.RouteMode);
  w.Text(" \u00b7 expires: ");
  w.Text(c.ExpiresAt);
  w.Void("br");
  w.Text("Status: ");
  w.Text(c.Status);
  if (!c.Error.empty()) {
    w.Text(" \u2014 ");
    w.Text(c.Error);
  }
  w.Close("p");
  if (c.CooperativePending) CurlCooperativeForm(w, d);
  if (c.ConsentPending) CurlConsentForm(w, d);
  w.Open("div", {{"class", "row"}});
  OpenForm(w, d, "/curl/issue");
  htmlAttributes issue{{"type", "submit"}};
  if (!c.CanIssue) issue.emplace_back("disabled", kBare);
  w.Element("button", "Prepare another agent", issue);
  w.Close("form");
  OpenForm(w, d, "/curl/stop");
  w.Element("button", "Revoke all Curl sessions", {{"type", "submit"}, {"class", "danger"}});
  w.Close("form");
  w.Close("div");
  w.Close("section");
}

}  // namespace companiongui
