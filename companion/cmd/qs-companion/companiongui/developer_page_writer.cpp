// The developer page's markup, section by section.
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_lifecycle.h"

namespace companiongui {

htmlWriter::~htmlWriter() { WipeAll(out_); }

void htmlWriter::WipeAll(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.capacity()));
  s.clear();
}

void htmlWriter::Put(std::string_view text) {
  if (out_.size() + text.size() > out_.capacity()) {
    // Grown by hand: the old buffer is wiped before it is freed, so a secret
    // shown on the page (a curl guide) leaves no copy behind.
    std::string bigger;
    bigger.reserve(std::max(2 * out_.capacity(), out_.size() + text.size()));
    bigger.append(out_);
    WipeAll(out_);
    out_.swap(bigger);
  }
  out_.append(text);
}

void htmlWriter::PutEscaped(std::string_view text) {
  std::size_t plain = 0;  // the start of the run not yet put
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      default:
        continue;
    }
    Put(text.substr(plain, i - plain));
    Put(entity);
    plain = i + 1;
  }
  Put(text.substr(plain));
}

void htmlWriter::Attributes(const htmlAttributes& attributes) {
  for (const auto& [name, value] : attributes) {
    Put(" ");
    Put(name);
    if (value == kBare) continue;
    Put("=\"");
    PutEscaped(value);
    Put("\"");
  }
}

void htmlWriter::Open(std::string_view tag, const htmlAttributes& attributes) {
  Put("<");
  Put(tag);
  Attributes(attributes);
  Put(">");
}

void htmlWriter::Void(std::string_view tag, const htmlAttributes& attributes) {
  Open(tag, attributes);
}

void htmlWriter::Close(std::string_view tag) {
  Put("</");
  Put(tag);
  Put(">");
}

void htmlWriter::Text(std::string_view text) { PutEscaped(text); }

void htmlWriter::Element(std::string_view tag, std::string_view text,
                         const htmlAttributes& attributes) {
  Open(tag, attributes);
  Text(text);
  Close(tag);
}

namespace {

constexpr std::string_view kTitle = "Telvora Companion";
constexpr std::string_view kBare = htmlWriter::kBare;

// A form that posts to `action` with the hidden CSRF field.
void OpenForm(htmlWriter& w, const developerPageData& d, std::string_view action) {
  w.Open("form", {{"method", "post"}, {"action", action}});
  w.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", d.CSRF}});
}

void Button(htmlWriter& w, std::string_view label, std::string_view name = {},
            std::string_view value = {}, bool disabled = false, bool noValidate = false) {
  htmlAttributes a{{"type", "submit"}};
  if (!name.empty()) {
    a.emplace_back("name", name);
    a.emplace_back("value", value);
  }
  if (disabled) a.emplace_back("disabled", kBare);
  if (noValidate) a.emplace_back("formnovalidate", kBare);
  w.Element("button", label, a);
}

// A single-button form.
void ButtonForm(htmlWriter& w, const developerPageData& d, std::string_view action,
                std::string_view label, bool disabled = false) {
  OpenForm(w, d, action);
  Button(w, label, {}, {}, disabled);
  w.Close("form");
}

void Line(htmlWriter& w, std::string_view label, std::string_view value) {
  w.Open("p");
  w.Text(label);
  w.Text(value);
  w.Close("p");
}

void Checkbox(htmlWriter& w, std::string_view name, std::string_view label, bool checked,
              bool required) {
  w.Open("label");
  htmlAttributes a{{"type", "checkbox"}, {"name", name}, {"value", "yes"}};
  if (checked) a.emplace_back("checked", kBare);
  if (required) a.emplace_back("required", kBare);
  w.Void("input", a);
  w.Text(label);
  w.Close("label");
}

void DecisionToken(htmlWriter& w, std::string_view token) {
  w.Void("input", {{"type", "hidden"}, {"name", "decision_token"}, {"value", token}});
}

// The second controller's details and its required consent.
void CooperativeBlock(htmlWriter& w, const guiCooperativeView& c, bool full) {
  if (!c.Pending) return;
  w.Open("fieldset");
  w.Element("legend", "Second controller");
  Line(w, "Existing controller: ", c.ExistingAgent);
  if (full) {
    Line(w, "Profile: ", c.Profile);
    Line(w, "Privilege: ", c.Privilege);
    Line(w, "Capabilities: ", c.Capabilities);
    Line(w, "Supervisor rights: ", c.SupervisorRights);
    Line(w, "Revocation rights: ", c.RevocationRights);
    Line(w, "Global rights: ", c.GlobalRights);
  }
  Line(w, "New controller: ", c.NewAgent);
  Line(w, "New capabilities: ", c.NewCapabilities);
  Line(w, "Simultaneous controllers at most: ", "2");
  Checkbox(w, "cooperative", " I allow a second simultaneous controller", false, true);
  w.Close("fieldset");
}

void Identity(htmlWriter& w, const developerPageData& d) {
  w.Open("section", {{"id", "identity"}});
  w.Element("h2", "Companion identity");
  if (d.Identity) {
    Line(w, "Companion ID: ", d.Identity->PublicID.String());
    Line(w, "Name: ", d.Identity->DisplayName);
    Line(w, "Realm: ", d.Identity->Realm.text());
  }
  Line(w, "Fingerprint: ", d.Fingerprint);
  Line(w, "Build: ", d.Version);
  Line(w, "Origin and signature: ", d.Signature);
  Line(w, "Keep waiting: ", d.KeepWaiting ? "on" : "off");
  Line(w, "Two-controller limit: ", d.Cooperative ? "on" : "off");
  w.Close("section");
}

void ProductSection(htmlWriter& w, const developerPageData& d) {
  const guiProductView& p = d.Product;
  w.Open("section", {{"id", "product"}});
  w.Element("h2", "Organization product connection");
  htmlAttributes box{{"id", "product-copy"}, {"readonly", kBare}, {"rows", "6"}, {"cols", "80"}};
  if (p.CopyText.empty()) box.emplace_back("hidden", kBare);
  w.Element("p", "Copy the whole public connection information into QS Link.",
            {{"id", "product-copy-lead"}});
  w.Element("textarea", p.CopyText, box);
  std::string status = "Status: " + p.Status;
  if (!p.Error.empty()) status += " \u2014 " + p.Error;
  w.Element("p", status, {{"id", "product-status"}});
  if (p.JoinPending) {
    OpenForm(w, d, "/product/join");
    DecisionToken(w, p.DecisionToken);
    Line(w, "Agent: ", p.Agent);
    Line(w, "Code: ", p.SAS);
    w.Element(
        "p",
        "Access covers the full maintenance catalogs as the current user; privileged operations "
        "still need target-local consent.");
    CooperativeBlock(w, p.Cooperative, true);
    w.Element("p", "Comparing the code is optional; approving does not attest a comparison.");
    if (p.JoinDecision != "RECONCILE") {
      Checkbox(w, "connection_receipt",
               " Signierte Verbindungsquittung im Download-Ordner speichern", true, false);
    }
    Button(w, p.JoinDecision, "decision", p.JoinDecision);
    Button(w, "DENY", "decision", "DENY", false, true);
    w.Close("form");
  }
  if (p.LoginPending) {
    OpenForm(w, d, "/product/login");
    DecisionToken(w, p.DecisionToken);
    Line(w, "Agent: ", p.Agent);
    w.Element("p", "The agent completed encrypted enrollment.");
    CooperativeBlock(w, p.Cooperative, true);
    Checkbox(w, "connection_receipt", " Save a signed connection receipt in the downloads folder",
             true, false);
    Button(w, "LOGIN", "decision", "LOGIN");
    w.Close("form");
  }
  w.Close("section");
}

// The three fields of a diagnostic mode's start form.
void ModeStartFields(htmlWriter& w, const developerPageData& d, std::string_view autoLabel) {
  w.Open("label");
  w.Text("Route ");
  w.Open("select", {{"name", "route_mode"}});
  w.Element("option", autoLabel, {{"value", "auto"}, {"selected", kBare}});
  w.Element("option", "LAN", {{"value", "lan"}});
  w.Element("option", "Relay", {{"value", "relay"}});
  w.Close("select");
  w.Close("label");
  w.Open("label");
  w.Text(" Relay host:port ");
  w.Void("input", {{"name", "relay_address"}, {"required", kBare}, {"value", d.DefaultRelay}});
  w.Close("label");
  w.Open("label");
  w.Text(" Numeric LAN address (automatic or LAN) ");
  w.Void("input", {{"name", "lan_public_host"}});
  w.Close("label");
}

void TemporarySection(htmlWriter& w, const developerPageData& d) {
  const guiTemporaryView& t = d.Temporary;
  w.Open("section", {{"id", "temporary"}});
  w.Element("h2", "Temporary OPAQUE session");
  w.Element("p",
            "This mode is separate from the organization product and registry path. Starting it "
            "stops that "
            "listener; credentials and routes are never reused or adopted between modes.");
  if (t.Active) {
    if (!t.CopyText.empty())
      w.Element("textarea", t.CopyText, {{"readonly", kBare}, {"rows", "12"}, {"cols", "80"}});
    Line(w, "Route: ", t.RouteMode);
    Line(w, "Expires: ", t.ExpiresAt);
    std::string status = "Status: " + t.Status;
    if (!t.Error.empty()) status += " \u2014 " + t.Error;
    w.Element("p", status);
    ButtonForm(w, d, "/temporary/stop", "Stop temporary session");
  } else {
    OpenForm(w, d, "/temporary/start");
    ModeStartFields(w, d, "Automatic (LAN, then relay before the first effect)");
    Button(w, "Start temporary session");
    w.Close("form");
  }
  w.Close("section");
}

void UnlockSection(htmlWriter& w, const developerPageData& d) {
  w.Open("section", {{"id", "unlock"}});
  w.Element("h2", d.NewVault ? "Create the Vault and identity" : "Unlock the Vault");
  OpenForm(w, d, "/unlock");
  if (d.NewVault) {
    w.Open("label");
    w.Text("Realm ");
    w.Void("input", {{"name", "realm"}, {"required", kBare}, {"maxlength", "128"}});
    w.Close("label");
    w.Open("label");
    w.Text(" Display name ");
    w.Void("input",
           {{"name", "display_name"}, {"required", kBare}, {"maxlength", "80"}, {"value", kTitle}});
    w.Close("label");
  }
  writeExitPolicyChoice(w);
  writeSecurityRelayField(w);
  w.Open("label");
  w.Text(" Vault passphrase ");
  w.Void(
      "input",
      {{"type", "password"}, {"name", "passphrase"}, {"required", kBare}, {"autocomplete", "off"}});
  w.Close("label");
  if (d.NewVault) {
    w.Element("p", "Choose a unique passphrase of at least 15 characters.");
    Checkbox(w, "keep_waiting", " Keep waiting for new connections", true, false);
    Checkbox(w, "cooperative", " Allow two simultaneous controllers", true, false);
  }
  Button(w, d.NewVault ? "Create and start" : "Unlock and start");
  w.Close("form");
  w.Close("section");
}

}  // namespace

std::string writeDeveloperPage(const developerPageData& d) {
  htmlWriter w;
  w.Raw("<!DOCTYPE html>");
  w.Open("html", {{"lang", "en"}});
  w.Open("head");
  w.Void("meta", {{"charset", "utf-8"}});
  w.Element("title", kTitle);
  w.Close("head");
  w.Open("body");
  w.Element("h1", kTitle);
  if (!d.Message.empty()) w.Element("p", d.Message, {{"id", "message"}, {"role", "status"}});
  if (d.Running) {
    Identity(w, d);
    if (d.HasProduct) ProductSection(w, d);
    if (d.Temporary.Enabled) TemporarySection(w, d);
    writeConnectionLifecycle(w, d);
    ButtonForm(w, d, "/stop", "Stop Companion");
  } else {
    UnlockSection(w, d);
  }
  w.Open("section", {{"id", "package"}});
  Line(w, "Package: ", d.Root);
  w.Element("p",
            "All persistent state stays below this folder; nothing is installed or configured "
            "outside it.");
  Line(w, "Provenance: ", d.Provenance);
  w.Close("section");
  w.Void("script", {{"src", "/product/status.js"}});
  w.Close("script");
  writeProductCurlCard(w, d);
  w.Close("body");
  w.Close("html");
  return w.Take();
}

std::string writeDeveloperBootstrapPage() {
  htmlWriter w;
  w.Raw("<!DOCTYPE html>");
  w.Open("html", {{"lang", "en"}});
  w.Open("head");
  w.Void("meta", {{"charset", "utf-8"}});
  w.Void("meta", {{"http-equiv", "refresh"}, {"content", "0;url=/"}});
  w.Element("title", kTitle);
  w.Close("head");
  w.Open("body");
  w.Open("p");
  w.Text("Opening ");
  w.Element("a", kTitle, {{"href", "/"}});
  w.Close("p");
  w.Close("body");
  w.Close("html");
  return w.Take();
}

}  // namespace companiongui
