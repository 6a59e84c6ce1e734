#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace productconsole {
namespace {

std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cmd/qs-companion/testdata/temporary-opaque/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::ByteView bytesOf(std::string_view s) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The values make_guides.py writes its goldens from.
struct Fixture {
  std::string password;
  std::string lanKey;
  temporaryOPAQUEGuideInput input;
  explicit Fixture(std::string mode) {
    for (int i = 0; i < 24; ++i) password += "0f";
    for (int i = 0; i < 32; ++i) lanKey += "5a";
    input.routeMode = std::move(mode);
    input.relayAddress = "relay.example:443";
    input.computerID = "012345678";
    input.endpointID = "00112233445566778899aabbccddeeff";
    input.sessionID = "temporary-companion-ffeeddccbbaa99887766554433221100";
    for (int i = 0; i < 32; ++i) input.routeHandle += "a1";
    input.expiresAt = *parseRFC3339("2027-01-02T03:04:05.06Z");
    input.password = bytesOf(password);
    input.lanAuthentication = bytesOf(lanKey);
  }
};

std::string guideText(const temporaryOPAQUEGuideInput& in, std::string_view relay,
                      std::string_view discovery) {
  auto guide = temporaryOPAQUEFreshAgentGuide(relay, discovery, in);
  EXPECT_TRUE(guide.has_value());
  if (!guide) return "";
  std::string text(reinterpret_cast<const char*>(guide->data()), guide->size());
  // The goldens name the catalog by a placeholder: its address is a build setting.
  const std::string base(linkToolCatalogBase());
  if (auto at = text.find(base); at != std::string::npos)
    text.replace(at, base.size(), "CATALOG_BASE/");
  return text;
}

TEST(TemporaryOPAQUEGuide, MatchesGoldenPerRouteMode) {
  for (const std::string mode : {"relay", "lan", "auto"}) {
    SCOPED_TRACE(mode);
    Fixture f(mode);
    const std::string text = guideText(f.input, "192.0.2.7:40124", "192.0.2.7:40123");
    EXPECT_EQ(text, readGolden("guide-" + mode + ".txt"));
    EXPECT_EQ(text.find("THE_REQUESTED_COMMAND"), std::string::npos);
    EXPECT_NE(text.find(R"("command":"echo QS_FRESH_AGENT_SHELL_OK")"), std::string::npos);
    const bool hasLAN = text.find("lan-authentication:\n") != std::string::npos;
    EXPECT_EQ(hasLAN, mode != "relay");
  }
}

TEST(TemporaryOPAQUEGuide, RelayModeNamesRelayAndComputer) {
  Fixture f("relay");
  // The LAN texts are not needed in relay mode.
  const std::string text = guideText(f.input, "", "");
  EXPECT_NE(text.find("connect --relay relay.example:443 --endpoint-type companion --computer-id "
                      "012345678 --password-stdin\n"),
            std::string::npos);
  EXPECT_EQ(text.find("companion-connection.json"), std::string::npos);
}

TEST(TemporaryOPAQUEGuide, LANModesNeedBothLANTexts) {
  for (const std::string mode : {"lan", "auto"}) {
    Fixture f(mode);
    for (auto [relay, discovery] : {std::pair{"", "d:1"}, {"r:1", ""}, {"", ""}}) {
      auto guide = temporaryOPAQUEFreshAgentGuide(relay, discovery, f.input);
      ASSERT_FALSE(guide.has_value());
      EXPECT_TRUE(base::Is(guide.error(), ErrTemporaryLANRouteNotReady));
      EXPECT_EQ(guide.error().Message(), "authenticated LAN route is not ready");
    }
  }
}

// The descriptor the guide writes is valid until it expires.
TEST(TemporaryOPAQUEDescriptor, GuideDescriptorValidUntilExpiry) {
  Fixture f("auto");
  Descriptor d{.Version = 1,
               .Profile = "companion_e2ee_v1",
               .EndpointType = "companion",
               .EndpointID = f.input.endpointID,
               .ComputerID = f.input.computerID,
               .SessionID = f.input.sessionID,
               .RelayAddress = f.input.relayAddress,
               .RouteHandle = f.input.routeHandle,
               .RouteMode = "automatic",
               .ExpiresAt = rfc3339UTCFraction(f.input.expiresAt),
               .GrantVersion = 1,
               .PasswordGeneration = 1,
               .CredentialKind = "temporary",
               .MediaRelay = std::nullopt};
  // The same line the guide carries.
  const std::string text = guideText(f.input, "r:1", "192.0.2.7:40123");
  EXPECT_NE(text.find("\n" + encodeDescriptor(d) + "\n"), std::string::npos);
  const auto expires = f.input.expiresAt;
  EXPECT_TRUE(d.Validate(*expires.Add(std::chrono::milliseconds(-1))).ok());
  EXPECT_TRUE(base::Is(d.Validate(expires), ErrDescriptorExpired));
  EXPECT_EQ(d.EffectiveRouteHandle(), f.input.routeHandle);
}

TEST(TemporaryOPAQUEDescriptor, ValidateRefusals) {
  const base::WallTime now = *parseRFC3339("2027-01-01T00:00:00Z");
  const Descriptor good{.Version = 1,
                        .Profile = "companion_e2ee_v1",
                        .EndpointType = "companion",
                        .EndpointID = "e1",
                        .ComputerID = "012345678",
                        .SessionID = "s1",
                        .RelayAddress = "relay.example:443",
                        .RouteHandle = std::string(24, 'a'),
                        .RouteMode = "",
                        .ExpiresAt = "2027-01-01T00:00:00.5+00:00",
                        .GrantVersion = 1,
                        .PasswordGeneration = 1,
                        .CredentialKind = "",
                        .MediaRelay = DescriptorMediaRelay{"unavailable", ""}};
  ASSERT_TRUE(good.Validate(now).ok());
  struct Case {
    const char* name;
    void (*edit)(Descriptor&);
    base::Error want;
  };
  const Case cases[] = {
      {"media relay with address", [](Descriptor& d) { d.MediaRelay->Address = "m:1"; },
       ErrDescriptorMediaRelay},
      {"media relay available", [](Descriptor& d) { d.MediaRelay->Status = "available"; },
       ErrDescriptorMediaRelay},
      {"version 2", [](Descriptor& d) { d.Version = 2; }, ErrDescriptorIdentity},
      {"endpoint type", [](Descriptor& d) { d.EndpointType = "desktop"; }, ErrDescriptorIdentity},
      {"no computer ID", [](Descriptor& d) { d.ComputerID = ""; }, ErrDescriptorIdentity},
      {"relay scheme", [](Descriptor& d) { d.RelayAddress = "https://r:1"; },
       ErrDescriptorIdentity},
      {"grant version 0", [](Descriptor& d) { d.GrantVersion = 0; }, ErrDescriptorIdentity},
      {"generation 0", [](Descriptor& d) { d.PasswordGeneration = 0; }, ErrDescriptorIdentity},
      {"locator", [](Descriptor& d) { d.RelayAddress = "relay.example"; }, ErrDescriptorLocator},
      {"credential kind x", [](Descriptor& d) { d.CredentialKind = "x"; },
       ErrDescriptorCredentialKind},
      {"route mode auto", [](Descriptor& d) { d.RouteMode = "auto"; }, ErrDescriptorRouteMode},
      {"expired", [](Descriptor& d) { d.ExpiresAt = "2026-12-31T23:59:59.999Z"; },
       ErrDescriptorExpired},
      {"not RFC 3339", [](Descriptor& d) { d.ExpiresAt = "2027-01-01 01:00:00Z"; },
       ErrDescriptorExpired},
      {"handle of 23", [](Descriptor& d) { d.RouteHandle = std::string(23, 'a'); },
       ErrDescriptorRouteHandle},
      {"handle upper case", [](Descriptor& d) { d.RouteHandle = std::string(23, 'a') + "A"; },
       ErrDescriptorRouteHandle},
      {"no handle", [](Descriptor& d) { d.RouteHandle = ""; }, ErrDescriptorRouteHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor d = good;
    c.edit(d);
    EXPECT_TRUE(base::Is(d.Validate(now), c.want)) << d.Validate(now).Message();
  }
  for (const char* kind : {"temporary", "fixed"}) {
    Descriptor d = good;
    d.CredentialKind = kind;
    EXPECT_TRUE(d.Validate(now).ok()) << kind;
  }
  for (const char* mode : {"automatic", "lan", "relay"}) {
    Descriptor d = good;
    d.RouteMode = mode;
    EXPECT_TRUE(d.Validate(now).ok()) << mode;
  }
}

TEST(TemporaryOPAQUEDescriptor, EncodesInMemberOrderLeavingOutEmpty) {
  Descriptor d{.Version = 1,
               .Profile = "p",
               .EndpointType = "companion",
               .EndpointID = "e",
               .ComputerID = "",
               .SessionID = "s",
               .RelayAddress = "r:1",
               .RouteHandle = "",
               .RouteMode = "",
               .ExpiresAt = "2027-01-01T00:00:00Z",
               .GrantVersion = 1,
               .PasswordGeneration = 18446744073709551615u,
               .CredentialKind = "",
               .MediaRelay = DescriptorMediaRelay{"unavailable", ""}};
  EXPECT_EQ(encodeDescriptor(d),
            R"({"version":1,"profile":"p","endpoint_type":"companion","endpoint_id":"e",)"
            R"("session_id":"s","relay_address":"r:1","expires_at":"2027-01-01T00:00:00Z",)"
            R"("grant_version":1,"password_generation":18446744073709551615,)"
            R"("media_relay":{"status":"unavailable"}})");
}

TEST(TemporaryOPAQUETime, RFC3339Forms) {
  // Known answers from Python's datetime.
  const auto t = base::WallTime::FromUnixMillis(1798772645060);
  EXPECT_EQ(rfc3339UTCFraction(t), "2027-01-01T03:04:05.06Z");
  EXPECT_EQ(rfc3339UTCSeconds(t), "2027-01-01T03:04:05Z");
  EXPECT_EQ(*parseRFC3339(rfc3339UTCFraction(t)), t);
  EXPECT_EQ(*parseRFC3339("2027-01-01T02:00:00+02:00"), *parseRFC3339("2027-01-01T00:00:00Z"));
  for (const char* bad : {"2027-02-29T00:00:00Z", "2027-01-01T00:00:00", "2027-01-01T00:00:00.Z",
                          "2027-01-01T24:00:00Z", "2027-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace productconsole
