#include "companion/cmd/qs-companion/companiongui/fresh_agent_guides.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"
#include "testkit/error_assert.h"

namespace companiongui {
namespace {

std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cmd/qs-companion/testdata/fresh-agent/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

constexpr std::string_view kPin = "sha256//q5Xb0Ki1Hk2zO8Vf1cWl7rE3yYtJ9mNpA4sDgFhJkLw=";

cspsessionhosts::ProductCurlPublication Publication() {
  cspsessionhosts::ProductCurlPublication p;
  p.Version = 1;
  p.Profile = "raw_tls_pinned_v1";
  p.RouteMode = "automatic";
  p.EndpointHost = "qs-curl-0a1b2c.invalid";
  p.SPKIPin = std::string(kPin);
  p.ExpiresAt = base::WallTime::FromUnixMillis(1798761600000);
  p.Candidates = {
      {"lan", "https://qs-curl-0a1b2c.invalid:40211",
       "qs-curl-0a1b2c.invalid:40211:192.168.1.20:40211"},
      {"relay", "https://qs-curl-0a1b2c.invalid:443",
       "qs-curl-0a1b2c.invalid:443:relay.example:443"},
  };
  auto& d = p.Descriptor;
  d.Version = 1;
  d.Profile = "raw_tls_pinned_v1";
  d.Secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I";
  d.AttachmentID = "att-0123456789abcdef";
  d.IdentityKind = "curl_agent";
  d.EndpointID = "endpoint-0123456789abcdef";
  d.SPKIPin = std::string(kPin);
  d.Audience = "qs-curl-0a1b2c.invalid";
  d.Route = "automatic";
  d.RequestedCapabilities = {"exec", "system"};
  d.CapabilityCeiling = {"exec", "files", "system"};
  d.IssuedAtMS = 1798761300000;
  d.RedeemByMS = 1798761600000;
  d.AbsoluteExpiresAtMS = 1798790400000;
  d.BootGeneration = "00112233445566778899aabbccddeeff";
  return p;
}

std::string text(const base::SecretBytes& b) { return std::string(base::AsString(b.view())); }

TEST(FreshAgentGuides, TheStandaloneGuideMatchesItsGolden) {
  std::string guide =
      companionFreshAgentGuide("\n\n  QS-CONNECTION-INFO-V1 line one\nline two  \n\n");
  const std::string base(productconsole::linkToolCatalogBase());
  ASSERT_NE(guide.find(base), std::string::npos);
  guide.replace(guide.find(base), base.size(), "CATALOG_BASE/");
  EXPECT_EQ(guide, readGolden("standalone.txt"));
  // The copy text stands between the markers without its blank lines.
  EXPECT_NE(
      guide.find(
          "CONNECTION_INFO_BEGIN\nQS-CONNECTION-INFO-V1 line one\nline two\nCONNECTION_INFO_END\n"),
      std::string::npos);
  EXPECT_EQ(guide.find("THE_REQUESTED_COMMAND"), std::string::npos);
  EXPECT_EQ(count(guide, R"("command":"echo QS_FRESH_AGENT_SHELL_OK")"), 1u);
}

TEST(FreshAgentGuides, TheCurlGuideMatchesItsGolden) {
  const std::string guide = text(ASSERT_VALUE(productCurlFreshAgentGuide(Publication())));
  EXPECT_EQ(guide, readGolden("curl.txt"));
  EXPECT_TRUE(guide.starts_with("QS_AGENT_HAPPY_PATH_V1 / STOCK CURL / NO QS LINK\n"));
  EXPECT_EQ(guide.find("THE_REQUESTED_COMMAND"), std::string::npos);
  EXPECT_EQ(count(guide, R"("command":"echo QS_FRESH_AGENT_SHELL_OK")"), 2u);
  // The pin is filled in seven times: the policy line and each of the six
  // curl commands; the descriptor line carries its own copy besides.
  const std::size_t begin = guide.find("DESCRIPTOR_BEGIN\n");
  const std::size_t end = guide.find("DESCRIPTOR_END\n");
  ASSERT_LT(begin, end);
  const std::string descriptorLine = guide.substr(begin + 17, end - begin - 17);
  EXPECT_EQ(count(descriptorLine, "\n"), 1u);
  EXPECT_TRUE(
      descriptorLine.starts_with(R"({"version":1,"profile":"raw_tls_pinned_v1","secret":)"));
  EXPECT_EQ(count(guide, kPin) - count(descriptorLine, kPin), 7u);
  EXPECT_EQ(count(guide, std::string("--pinnedpubkey '") + std::string(kPin) + "'"), 6u);
  // The shell's printf and date formats keep their percent signs.
  EXPECT_NE(guide.find("date +%s"), std::string::npos);
  EXPECT_NE(guide.find(R"({"request_id":"%s","idempotency_key":"%s")"), std::string::npos);
}

TEST(FreshAgentGuides, TwoCandidatesGiveSixAssignmentLines) {
  const std::string assignments =
      ASSERT_VALUE(productCurlCandidateAssignments(Publication().Candidates));
  EXPECT_EQ(assignments,
            "Candidate 1 (lan):\n"
            "- macOS/Linux: QS_URL='https://qs-curl-0a1b2c.invalid:40211'; "
            "QS_CONNECT_TO='qs-curl-0a1b2c.invalid:40211:192.168.1.20:40211'\n"
            "- Windows PowerShell: $QsUrl='https://qs-curl-0a1b2c.invalid:40211'; "
            "$QsConnectTo='qs-curl-0a1b2c.invalid:40211:192.168.1.20:40211'\n"
            "Candidate 2 (relay):\n"
            "- macOS/Linux: QS_URL='https://qs-curl-0a1b2c.invalid:443'; "
            "QS_CONNECT_TO='qs-curl-0a1b2c.invalid:443:relay.example:443'\n"
            "- Windows PowerShell: $QsUrl='https://qs-curl-0a1b2c.invalid:443'; "
            "$QsConnectTo='qs-curl-0a1b2c.invalid:443:relay.example:443'");
  // An IPv6 target in brackets is an ordinary mapping.
  EXPECT_TRUE(productCurlCandidateAssignments(
      {{"lan", "https://h.invalid:8443", "h.invalid:8443:[fd00::1]:8443"}}));
}

TEST(FreshAgentGuides, MaterialWithoutProfileOrCandidatesIsRefused) {
  auto noProfile = Publication();
  noProfile.Profile.clear();
  auto noCandidates = Publication();
  noCandidates.Candidates.clear();
  for (const auto& p : {noProfile, noCandidates})
    EXPECT_RESULT_ERROR(productCurlFreshAgentGuide(p), ErrCurlConnectionMaterialUnavailable);
}

// Values an agent's shell would not keep between single quotes, and empty
// ones; a valid second candidate does not make up for a bad first one.
TEST(FreshAgentGuides, CandidatesThatCannotBeQuotedAreRefused) {
  const cspsessionhosts::ProductCurlRouteCandidate good{"relay", "https://h.invalid:443",
                                                        "h.invalid:443:relay.example:443"};
  struct Case {
    const char* name;
    cspsessionhosts::ProductCurlRouteCandidate candidate;
  } cases[] = {
      {"quote in URL", {"lan", "https://h.invalid:443/'", "h.invalid:443:10.0.0.1:443"}},
      {"double quote in mapping", {"lan", "https://h.invalid:443", "h.invalid:443:\"10.0.0.1:443"}},
      {"CR", {"lan", "https://h.invalid:443\r", "h.invalid:443:10.0.0.1:443"}},
      {"LF", {"lan", "https://h.invalid:443", "h.invalid:443:10.0.0.1:443\n"}},
      {"U+2019", {"lan", "https://h.invalid:443/\u2019", "h.invalid:443:10.0.0.1:443"}},
      {"U+201B in mapping", {"lan", "https://h.invalid:443", "h.invalid:443:10.0.0.1:443\u201b"}},
      {"backtick", {"lan", "https://h.invalid:443/`", "h.invalid:443:10.0.0.1:443"}},
      {"space", {"lan", "https://h.invalid:443/ x", "h.invalid:443:10.0.0.1:443"}},
      {"tab", {"lan", "https://h.invalid:443", "h.invalid:443:\t10.0.0.1:443"}},
      {"DEL", {"lan", "https://h.invalid:443/\x7f", "h.invalid:443:10.0.0.1:443"}},
      {"NUL", {"lan", std::string("https://h.invalid:443/\0", 23), "h.invalid:443:10.0.0.1:443"}},
      {"no transport", {"", "https://h.invalid:443", "h.invalid:443:10.0.0.1:443"}},
      {"LF in transport", {"lan\nrm -rf", "https://h.invalid:443", "h.invalid:443:10.0.0.1:443"}},
      {"no URL", {"lan", "", "h.invalid:443:10.0.0.1:443"}},
      {"no mapping", {"lan", "https://h.invalid:443", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(productCurlCandidateAssignments({c.candidate, good}),
                        ErrCurlRouteCandidateUnavailable);
    auto p = Publication();
    p.Candidates = {c.candidate, good};
    EXPECT_RESULT_ERROR(productCurlFreshAgentGuide(p), ErrCurlRouteCandidateUnavailable);
  }
}

// The key pin goes between single quotes into six curl commands and the
// route mode into the policy line: the same rule holds for them.
TEST(FreshAgentGuides, AKeyPinOrRouteModeThatCannotBeQuotedIsRefused) {
  const std::string bad[] = {std::string(kPin) + "'; rm -rf ~; '",
                             std::string(kPin) + "\"",
                             std::string(kPin) + "`",
                             std::string(kPin) + "\n",
                             std::string(kPin) + " ",
                             std::string(kPin) + "\u2019",
                             ""};
  for (const std::string& value : bad) {
    SCOPED_TRACE(value);
    auto pin = Publication();
    pin.SPKIPin = value;
    EXPECT_RESULT_ERROR(productCurlFreshAgentGuide(pin), ErrCurlConnectionMaterialUnavailable);
    auto mode = Publication();
    mode.RouteMode = value;
    EXPECT_RESULT_ERROR(productCurlFreshAgentGuide(mode), ErrCurlConnectionMaterialUnavailable);
  }
}

}  // namespace
}  // namespace companiongui
