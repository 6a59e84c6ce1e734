// Node identifiers, TURN URLs, relay descriptions, grants, user names and the
// credential check, case by case.
#include <gtest/gtest.h>

#include <sstream>

#include "base/encoding.h"
#include "companion/turnaccess/credentials.h"
#include "companion/turnaccess/turnaccess_testing.h"
#include "testkit/error_assert.h"

namespace turnaccess {
namespace {

using fixture::kGrantExpiresAt;
using fixture::kGrantIssuedAt;
using fixture::kNow;

base::WallTime AtSecond(std::int64_t s) { return base::WallTime::FromUnixMillis(s * 1000); }

TEST(NodeID, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"0", true},
      {"turn-1.eu_west", true},
      {"a-._", true},
      {std::string(64, 'n'), true},
      {std::string(65, 'n'), false},
      {"", false},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {"Turn", false},
      {"turN", false},
      {"turn 1", false},
      {"turn/1", false},
      {"t\xc3\xa9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(ValidNodeID(id), ok) << id;
}

TEST(TurnURL, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"turn:turn.example:3478?transport=udp", true},
      {"turn:turn.example:3478?transport=tcp", true},
      {"turns:turn.example:5349?transport=tcp", true},
      {"TURNS:turn.example:5349?transport=tcp", true},
      {"Turn:192.0.2.1:3478?transport=udp", true},
      {"turn:[2001:db8::1]:3478?transport=udp", true},
      {"turn:h:1?transport=udp", true},
      {"turn:h:65535?transport=udp", true},
      {"turns:turn.example:5349?transport=udp", false},   // no UDP over TLS
      {"turn://turn.example:3478?transport=udp", false},  // authority form
      {"turn:/turn.example:3478?transport=udp", false},
      {"turn:turn.example:3478/path?transport=udp", false},
      {"turn:user@turn.example:3478?transport=udp", false},
      {"turn:turn.example:3478?transport=udp#f", false},
      {"turn:turn.example:3478?transport=udp&x=1", false},
      {"turn:turn.example:3478?transport=udp&transport=udp", false},
      {"turn:turn.example:3478?transport=", false},
      {"turn:turn.example:3478?transport", false},
      {"turn:turn.example:3478?transport=UDP", false},
      {"turn:turn.example:3478?transport=%75dp", false},
      {"turn:turn.example:3478?x=1&transport=udp", false},
      {"turn:turn.example:3478?", false},
      {"turn:turn.example:3478", false},
      {"turn:turn.example?transport=udp", false},
      {"turn::3478?transport=udp", false},
      {"turn:::3478?transport=udp", false},  // host ":"
      {"turn:relay:1:3478?transport=udp", false},
      {"turn:2001:db8::1:3478?transport=udp", false},  // IPv6 without brackets
      {"turn:[2001:db8::1:3478?transport=udp", false},
      {"turn:2001:db8::1]:3478?transport=udp", false},
      {"turn:[2001:db8::1]x:3478?transport=udp", false},
      {"turn:[[::1]]:3478?transport=udp", false},
      {"turn:[]:3478?transport=udp", false},
      {"turn:[::1]:3478?transport=udp", true},
      {"turn:turn.example:0?transport=udp", false},
      {"turn:turn.example:65536?transport=udp", false},
      {"turn:turn.example:-1?transport=udp", false},
      {"turn:turn.example:+3478?transport=udp", false},
      {"turn:turn.example:?transport=udp", false},
      {"turn:turn%2eexample:3478?transport=udp", false},
      {"turn:turn example:3478?transport=udp", false},
      {"turn:turn\texample:3478?transport=udp", false},
      {"turn:turn.example\r\n:3478?transport=udp", false},
      {"stun:turn.example:3478?transport=udp", false},
      {"turnx:turn.example:3478?transport=udp", false},
      {"turn:" + std::string(320 - 24, 'h') + ":3478?transport=udp", true},
      {"turn:" + std::string(321 - 24, 'h') + ":3478?transport=udp", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(ParseTurnURL(url).has_value(), ok) << url;

  auto parsed = ParseTurnURL("TURNS:[2001:db8::1]:5349?transport=tcp");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->secure);
  EXPECT_EQ(parsed->host, "[2001:db8::1]");
  EXPECT_EQ(parsed->port, 5349);
  EXPECT_EQ(parsed->transport, "tcp");
}

TEST(Descriptor, ListRules) {
  const std::string a = "turn:h:3478?transport=udp", b = "turn:h:3478?transport=tcp",
                    c = "turns:h:5349?transport=tcp", d = "turn:h2:3478?transport=udp";
  const std::pair<Descriptor, bool> cases[] = {
      {{"node", {a}}, true},
      {{"node", {a, b, c}}, true},
      {{"node", {}}, false},
      {{"node", {a, b, c, d}}, false},
      {{"node", {a, a}}, false},
      {{"node", {a, b, a}}, false},
      {{"node", {a, "TURN:h:3478?transport=udp"}}, true},  // not byte-identical
      {{"node", {a, "turns:h:5349?transport=udp"}}, false},
      {{"Node", {a}}, false},
  };
  for (const auto& [descriptor, ok] : cases) {
    base::Error err = descriptor.Validate();
    EXPECT_EQ(err.ok(), ok) << ::testing::PrintToString(descriptor.URLs);
    if (!ok) {
      EXPECT_TRUE(base::Is(err, ErrConfiguration));
    }
  }
}

TEST(Grant, Rules) {
  const fixture::Media f;
  struct Case {
    const char* name;
    void (*change)(Grant&);
    base::WallTime now;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](Grant&) {}, kNow, true},
      {"at issue second", [](Grant&) {}, AtSecond(kGrantIssuedAt), true},
      {"last millisecond", [](Grant&) {},
       base::WallTime::FromUnixMillis(kGrantExpiresAt * 1000 - 1), true},
      {"at expiry second", [](Grant&) {}, AtSecond(kGrantExpiresAt), false},
      {"one second before issue", [](Grant&) {}, AtSecond(kGrantIssuedAt - 1), false},
      {"zero time", [](Grant&) {}, base::WallTime(), false},
      {"lifetime 600 s", [](Grant& g) { g.ExpiresAtSeconds = g.IssuedAtSeconds + 600; }, kNow,
       true},
      {"lifetime 601 s", [](Grant& g) { g.ExpiresAtSeconds = g.IssuedAtSeconds + 601; }, kNow,
       false},
      {"lifetime 1 s", [](Grant& g) { g.ExpiresAtSeconds = g.IssuedAtSeconds + 1; },
       AtSecond(kGrantIssuedAt), true},
      {"issued at 0",
       [](Grant& g) {
         g.IssuedAtSeconds = 0;
         g.ExpiresAtSeconds = 100;
       },
       AtSecond(50), false},
      {"issued at 1",
       [](Grant& g) {
         g.IssuedAtSeconds = 1;
         g.ExpiresAtSeconds = 100;
       },
       AtSecond(50), true},
      {"issued one second after now", [](Grant& g) { g.IssuedAtSeconds = kGrantIssuedAt + 11; },
       AtSecond(kGrantIssuedAt + 10), false},
      {"expiry before issue", [](Grant& g) { g.ExpiresAtSeconds = g.IssuedAtSeconds - 1; }, kNow,
       false},
      {"domain", [](Grant& g) { g.Domain += " "; }, kNow, false},
      {"node identifier", [](Grant& g) { g.NodeID = "-turn"; }, kNow, false},
      {"zero session binding", [](Grant& g) { g.SessionBinding = {}; }, kNow, false},
      {"zero participant key", [](Grant& g) { g.ParticipantKey = {}; }, kNow, false},
      {"zero request", [](Grant& g) { g.RequestID = {}; }, kNow, false},
  };
  for (const Case& c : cases) {
    Grant g = f.grant;
    c.change(g);
    base::Error err = g.Validate(c.now);
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    EXPECT_TRUE(c.ok || base::Is(err, ErrScope)) << c.name;
  }
}

TEST(GrantUsername, StablePerGrantAndChangesWithEveryField) {
  const fixture::Media f;
  const std::string name = ASSERT_VALUE(grantUsername(f.grant));
  EXPECT_EQ(ASSERT_VALUE(grantUsername(f.grant)), name);
  EXPECT_EQ(name.substr(0, 14), std::to_string(kGrantExpiresAt) + ":qs-");
  EXPECT_EQ(name.size(), 10 + 4 + 64);

  void (*const changes[])(Grant&) = {
      [](Grant& g) { g.Domain = "QS admitted TURN credential scope v2"; },
      [](Grant& g) { g.NodeID = "turn-2.eu"; },
      [](Grant& g) { g.SessionBinding[31] ^= 1; },
      [](Grant& g) { g.ParticipantKey[0] ^= 1; },
      [](Grant& g) { g.RequestID[5] ^= 0x80; },
      [](Grant& g) { g.ExpiresAtSeconds += 1; },
      [](Grant& g) { g.IssuedAtSeconds += 1; },
  };
  std::set<std::string> seen{name};
  for (auto change : changes) {
    Grant g = f.grant;
    change(g);
    EXPECT_TRUE(seen.insert(ASSERT_VALUE(grantUsername(g))).second);
  }
  Grant bad = f.grant;
  bad.NodeID = "\xff";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(grantUsername(bad)), ErrScope));
}

Credentials CredentialsFor(const Grant& g) {
  Credentials c;
  c.NodeID = g.NodeID;
  c.URLs = {"turn:127.0.0.1:3478?transport=udp", "turns:relay.example:5349?transport=tcp"};
  c.Username = ASSERT_VALUE(grantUsername(g));
  c.Password = SecretText(base::EncodeBase64(base::Bytes(20, 0x5A)));
  c.ExpiresAtSeconds = g.ExpiresAtSeconds;
  c.RenewAfterSeconds = RenewAfterSeconds(g);
  return c;
}

TEST(Credentials, ValidateForTheirGrantOnly) {
  const fixture::Media f;
  EXPECT_EQ(CredentialsFor(f.grant).Password.size(), kPasswordChars);

  Grant longest = f.grant;
  longest.ExpiresAtSeconds = longest.IssuedAtSeconds + 600;
  EXPECT_EQ(RenewAfterSeconds(longest), longest.IssuedAtSeconds + 400);
  Grant shortest = f.grant;
  shortest.ExpiresAtSeconds = shortest.IssuedAtSeconds + 10;
  EXPECT_EQ(RenewAfterSeconds(shortest), shortest.IssuedAtSeconds + 6);
  Grant odd = f.grant;
  odd.ExpiresAtSeconds = odd.IssuedAtSeconds + 1;
  EXPECT_EQ(RenewAfterSeconds(odd), odd.IssuedAtSeconds);

  struct Case {
    const char* name;
    void (*change)(Credentials&);
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](Credentials&) {}, true},
      {"other node", [](Credentials& c) { c.NodeID = "turn-2.eu"; }, false},
      {"no URLs", [](Credentials& c) { c.URLs.clear(); }, false},
      {"bad URL", [](Credentials& c) { c.URLs[1] = "turns:relay.example:5349?transport=udp"; },
       false},
      {"twice the same URL", [](Credentials& c) { c.URLs[1] = c.URLs[0]; }, false},
      {"expiry", [](Credentials& c) { c.ExpiresAtSeconds += 1; }, false},
      {"renewal one early", [](Credentials& c) { c.RenewAfterSeconds -= 1; }, false},
      {"renewal one late", [](Credentials& c) { c.RenewAfterSeconds += 1; }, false},
      {"user name", [](Credentials& c) { c.Username.back() ^= 1; }, false},
      {"password unpadded (27)",
       [](Credentials& c) {
         c.Password = SecretText(base::EncodeBase64url(base::Bytes(20, 0x5A)));
       },
       false},
      {"password 21 bytes",
       [](Credentials& c) { c.Password = SecretText(base::EncodeBase64(base::Bytes(21, 0x5A))); },
       false},
      {"password stray bits",
       [](Credentials& c) { c.Password = SecretText("WlpaWlpaWlpaWlpaWlpaWlpaWlr="); }, false},
      {"password base64url alphabet",
       [](Credentials& c) { c.Password = SecretText("-_paWlpaWlpaWlpaWlpaWlpaWlo="); }, false},
      {"password other bytes",
       [](Credentials& c) { c.Password = SecretText(base::EncodeBase64(base::Bytes(20, 0x00))); },
       true},
  };
  for (const Case& c : cases) {
    Credentials creds = CredentialsFor(f.grant);
    c.change(creds);
    base::Error err = creds.ValidateFor(f.grant, kNow);
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    EXPECT_TRUE(c.ok || base::Is(err, ErrScope)) << c.name;
  }

  // Credentials of another grant, and for an expired grant.
  Grant other = f.grant;
  other.RequestID[0] ^= 1;
  EXPECT_TRUE(base::Is(CredentialsFor(other).ValidateFor(f.grant, kNow), ErrScope));
  EXPECT_TRUE(
      base::Is(CredentialsFor(f.grant).ValidateFor(f.grant, AtSecond(kGrantExpiresAt)), ErrScope));
}

TEST(Credentials, WireFormAndRedactedText) {
  const fixture::Media f;
  Credentials c = CredentialsFor(f.grant);
  auto encoded = ASSERT_VALUE(cspwire::Marshal(c));
  Credentials back;
  ASSERT_FALSE(cspwire::UnmarshalExact(encoded, back));
  EXPECT_FALSE(back.ValidateFor(f.grant, kNow));
  EXPECT_EQ(back.Password.view(), c.Password.view());

  std::ostringstream streamed;
  streamed << c;
  EXPECT_EQ(c.String(), "TURN credentials [redacted]");
  EXPECT_EQ(streamed.str(), "TURN credentials [redacted]");
  EXPECT_EQ(::testing::PrintToString(c), "TURN credentials [redacted]");
}

}  // namespace
}  // namespace turnaccess
