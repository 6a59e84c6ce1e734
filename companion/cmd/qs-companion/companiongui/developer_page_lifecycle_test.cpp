// The page's lifecycle and pinned-curl sections as written into the page:
// the unlock form's order, the lifecycle section's forms and warning, the
// curl card's forms, its issue button and the escaping of every value.
#include "companion/cmd/qs-companion/companiongui/developer_page_lifecycle.h"

#include <gtest/gtest.h>

#include <regex>

namespace companiongui {
namespace {

std::size_t At(const std::string& page, std::string_view text) {
  const std::size_t at = page.find(text);
  EXPECT_NE(at, std::string::npos) << text << "\n" << page;
  return at;
}

developerPageData Running() {
  developerPageData d;
  d.CSRF = "csrf-token";
  d.Running = true;
  d.HasProduct = true;
  d.Product.Enabled = true;
  d.Product.ExitPolicy = "wait";
  d.Product.Active = 2;
  d.DefaultRelay = "relay.example:443";
  return d;
}

TEST(DeveloperPageSections, TheUnlockFormAsksExitPolicySecurityRelayAndPassphraseInThisOrder) {
  developerPageData d;
  d.CSRF = "csrf-token";
  const std::string page = writeDeveloperPage(d);
  const std::size_t policy = At(page, "After the last authenticated connection ends");
  const std::size_t relay = At(page, "Incoming Security-Relay");
  const std::size_t passphrase = At(page, "Vault passphrase");
  EXPECT_LT(policy, relay);
  EXPECT_LT(relay, passphrase);
  EXPECT_NE(page.find(R"(<select name="connection_exit_policy" required>)"), std::string::npos)
      << page;
  const std::size_t wait =
      At(page, R"(<option value="wait" selected>C — remain ready for new connections</option>)");
  const std::size_t park =
      At(page, R"(<option value="park">B — park new connections; keep this app open</option>)");
  const std::size_t end = At(page, R"(<option value="end">A — close this Companion app</option>)");
  EXPECT_LT(wait, park);
  EXPECT_LT(park, end);
  At(page,
     R"(name="security_relay" maxlength="256" placeholder="auto or fixed host:port; empty keeps the saved choice")");
  At(page,
     "Automatic asks the Registry. A fixed Relay is never replaced automatically. This local "
     "choice applies "
     "to the next start, not to an existing connection.");
}

TEST(DeveloperPageSections, TheLifecycleSectionOffersParkOrResumeUnlessAnotherModeRuns) {
  struct row {
    std::string_view name;
    bool enabled, parked, otherMode;
    std::string_view form, state;
  };
  const row rows[] = {
      {"ready", true, false, false, "/product/park", "Ready for new product connections"},
      {"parked", true, true, false, "/product/resume", "New product connections parked"},
      {"other mode", true, false, true, "", "Ready for new product connections"},
      {"no product", false, false, false, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    developerPageData d = Running();
    d.Product.Enabled = r.enabled;
    d.Product.Parked = r.parked;
    d.Product.OtherModeActive = r.otherMode;
    const std::string page = writeDeveloperPage(d);
    if (!r.enabled) {
      EXPECT_EQ(page.find("Connection lifecycle"), std::string::npos);
      continue;
    }
    const std::size_t section = At(page, "<h2>Connection lifecycle</h2>");
    EXPECT_LT(section, At(page, R"(action="/stop")"));
    At(page,
       "Chosen rule: <strong>wait</strong> · Authenticated product connections: <strong>2</strong> "
       "· " +
           std::string(r.state));
    At(page, "Parking only stops new connections. Existing authenticated sessions remain usable.");
    const bool warned =
        page.find(
            "An independent diagnostic mode is active. Stop it before parking the Companion; "
            "its connections are not governed by this product rule.") != std::string::npos;
    EXPECT_EQ(warned, r.otherMode);
    EXPECT_EQ(page.find(R"(action="/product/park")") != std::string::npos,
              r.form == "/product/park");
    EXPECT_EQ(page.find(R"(action="/product/resume")") != std::string::npos,
              r.form == "/product/resume");
    if (!r.form.empty()) {
      EXPECT_TRUE(std::regex_search(
          page, std::regex(R"(action=")" + std::string(r.form) +
                           R"("><input type="hidden" name="csrf" value="csrf-token">)")));
    }
  }
}

TEST(DeveloperPageSections, TheCurlStartFormComesWithoutASession) {
  developerPageData d = Running();
  d.Curl.Enabled = true;
  const std::string page = writeDeveloperPage(d);
  const std::size_t card = At(page, "<h2>Without QS Link — pinned Curl</h2>");
  EXPECT_LT(card, At(page, "</body>"));
  At(page,
     "Uses the operating system&#39;s stock curl with an exact TLS public-key pin. No helper "
     "download is "
     "required. Automatic may try Relay only when LAN is unreachable before the first request.");
  At(page,
     R"(<form method="post" action="/curl/start" autocomplete="off"><input type="hidden" name="csrf" value="csrf-token">)");
  At(page, R"(<option value="auto">Automatic (LAN, then Relay before first request)</option>)"
           R"(<option value="lan">LAN only</option><option value="relay">Relay only</option>)");
  At(page, R"(Relay host:port <input name="relay_address" required value="relay.example:443">)");
  At(page,
     R"(Numeric LAN address (required for Automatic or LAN) <input name="lan_public_host" inputmode="decimal")");
  At(page, "Start pinned Curl connection");
  EXPECT_EQ(page.find("Prepare another agent"), std::string::npos);
}

TEST(DeveloperPageSections, PrepareAnotherAgentIsDisabledUnlessTheSessionCanIssue) {
  for (bool canIssue : {false, true}) {
    SCOPED_TRACE(canIssue);
    developerPageData d = Running();
    d.Curl.Enabled = d.Curl.Active = true;
    d.Curl.CanIssue = canIssue;
    d.Curl.RouteMode = "lan";
    d.Curl.ExpiresAt = "2025-06-15T16:06:40Z";
    d.Curl.Status = "Curl connection was not issued";
    d.Curl.Error = "Curl route candidate unavailable";
    if (!canIssue) d.Curl.CopyText = "GUIDE";
    const std::string page = writeDeveloperPage(d);
    const std::string button =
        canIssue ? R"(<button type="submit">Prepare another agent</button>)"
                 : R"(<button type="submit" disabled>Prepare another agent</button>)";
    At(page,
       R"(action="/curl/issue"><input type="hidden" name="csrf" value="csrf-token">)" + button);
    At(page, R"(<button type="submit" class="danger">Revoke all Curl sessions</button>)");
    At(page,
       "Route: lan · expires: 2025-06-15T16:06:40Z<br>Status: Curl connection was not issued — "
       "Curl route "
       "candidate unavailable");
    EXPECT_EQ(
        page.find("Copy this complete one-session guide to a fresh agent:") != std::string::npos,
        !canIssue);
    if (!canIssue) At(page, R"(<textarea readonly spellcheck="false")");
  }
}

TEST(DeveloperPageSections, PendingDecisionsListTheirDetailsAsText) {
  developerPageData d = Running();
  d.Curl.Enabled = d.Curl.Active = true;
  d.Curl.ConsentPending = d.Curl.CooperativePending = true;
  d.Curl.DecisionToken = "tok\"en";
  d.Curl.Agent = "<script>alert(1)</script>";
  d.Curl.AgentID = "000004711";
  d.Curl.Profile = "raw_tls_pinned_v1";
  d.Curl.ApprovalRoute = "lan";
  d.Curl.ApprovalExpiresAt = "2025-06-15T16:06:40Z";
  d.Curl.Capabilities = "system.info, exec.run";
  d.Curl.Cooperative.Pending = true;
  d.Curl.Cooperative.ExistingAgent = "Curl Agent 000000001";
  d.Curl.Cooperative.NewAgent = "<b>new</b>";
  d.Curl.Cooperative.NewCapabilities = "exec.run";
  const std::string page = writeDeveloperPage(d);
  EXPECT_EQ(page.find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>new</b>"), std::string::npos);
  At(page, "<dt>Agent</dt><dd>&lt;script&gt;alert(1)&lt;/script&gt;</dd>");
  At(page, "<dt>Agent ID</dt><dd><code>000004711</code></dd>");
  At(page, "<dt>Profile / route</dt><dd>raw_tls_pinned_v1 / lan</dd>");
  At(page, "<dt>Authorization expires</dt><dd>2025-06-15T16:06:40Z</dd>");
  At(page, "<dt>Requested access</dt><dd>system.info, exec.run</dd>");
  At(page,
     R"(action="/curl/consent" autocomplete="off"><input type="hidden" name="csrf" value="csrf-token">)"
     R"(<input type="hidden" name="decision_token" value="tok&#34;en">)");
  At(page,
     R"(<button type="submit" name="decision" value="AUTHORIZE">Authorize this Curl session</button>)");
  At(page,
     R"(<button type="submit" name="decision" value="DENY" class="danger">Deny this request</button>)");
  At(page, R"(action="/curl/cooperative" autocomplete="off")");
  At(page,
     "<strong>Second controller warning:</strong> both controllers share the same operating-system "
     "user.");
  At(page,
     "<dt>Existing controller</dt><dd>Curl Agent 000000001</dd><dt>New "
     "controller</dt><dd>&lt;b&gt;new&lt;/b&gt;</dd>"
     "<dt>New capabilities</dt><dd>exec.run</dd><dt>Maximum simultaneous "
     "controllers</dt><dd>2</dd>");
  At(page,
     R"(<input type="checkbox" name="cooperative" value="yes" required> I explicitly allow this second controller)");
  At(page,
     R"(<button type="submit" name="decision" value="ADD SECOND CONTROLLER">Prepare second controller</button>)");
  At(page,
     R"(<button type="submit" name="decision" value="DENY" class="danger" formnovalidate>Deny second controller</button>)");
}

}  // namespace
}  // namespace companiongui
