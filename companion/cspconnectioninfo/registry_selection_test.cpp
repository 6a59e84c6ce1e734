#include "companion/cspconnectioninfo/registry_selection.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion/cspidentity/account_authority.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kHour = 3600000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

std::string Quoted(std::string_view text) { return testkit::TrustFactory::JSONText(text); }

class RegistrySelectionTest : public testing::Test {
 protected:
  // A selection document from (member, raw JSON value) pairs.
  static std::string Document(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (out.size() > 1) out += ",";
      out += Quoted(name) + ":" + value;
    }
    return out + "}";
  }
  std::string Manufacturer(const testkit::TrustFactory::SignedBootstrap& s) {
    return Document({{"mode", Quoted("manufacturer")},
                     {"manifest_envelope", Quoted(base::EncodeBase64url(s.Manifest))},
                     {"bundle_envelope", Quoted(base::EncodeBase64url(s.Update))}});
  }
  testkit::TrustFactory trust;
  testkit::TrustFactory::BootstrapParts parts = trust.ManufacturerBootstrap("qs-companion", kT0);
  testkit::TrustFactory::SignedBootstrap signedParts = trust.SignBootstrap(parts);
};

TEST_F(RegistrySelectionTest, ManufacturerSelectionVerifies) {
  const std::string doc = Manufacturer(signedParts);
  auto parsed = parsePublicRegistrySelection(base::AsBytes(doc));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->mode, "manufacturer");
  EXPECT_EQ(parsed->delegation, "");
  EXPECT_EQ(parsed->manifestEnvelope, signedParts.Manifest);
  EXPECT_EQ(parsed->bundleEnvelope, signedParts.Update);
  EXPECT_EQ(parsed->registryEndpointID, signedParts.EndpointID);

  auto t = VerifyPublicRegistrySelectionAt(signedParts.Profile, base::AsBytes(doc), At(kT0));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->ProductRole(), "qs-companion");
  EXPECT_RESULT_ERROR(
      VerifyPublicRegistrySelectionAt(signedParts.Profile, base::AsBytes(doc), base::WallTime()),
      cspidentity::ErrAccountAuthority);

  auto boot = VerifyPublicRegistrySelectionTimeBootstrapAt(signedParts.Profile, base::AsBytes(doc),
                                                           At(kT0 - kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0));
}

TEST_F(RegistrySelectionTest, MemberSetsPerMode) {
  const std::string manifest = Quoted(base::EncodeBase64url(signedParts.Manifest));
  const std::string bundle = Quoted(base::EncodeBase64url(signedParts.Update));
  const std::string m = Quoted("manufacturer"), a = Quoted("account_delegated");
  const struct {
    const char* name;
    std::string document;
    bool parses;
  } cases[] = {
      {"manufacturer",
       Document({{"mode", m}, {"manifest_envelope", manifest}, {"bundle_envelope", bundle}}), true},
      {"manufacturer with an empty delegation",
       Document({{"mode", m},
                 {"public_delegation", Quoted("")},
                 {"manifest_envelope", manifest},
                 {"bundle_envelope", bundle}}),
       false},
      {"manufacturer without bundle", Document({{"mode", m}, {"manifest_envelope", manifest}}),
       false},
      {"delegated without delegation",
       Document({{"mode", a}, {"manifest_envelope", manifest}, {"bundle_envelope", bundle}}),
       false},
      {"delegated with an empty delegation",
       Document({{"mode", a},
                 {"public_delegation", Quoted("")},
                 {"manifest_envelope", manifest},
                 {"bundle_envelope", bundle}}),
       true},
      {"null mode",
       Document({{"mode", "null"}, {"manifest_envelope", manifest}, {"bundle_envelope", bundle}}),
       false},
      {"null delegation",
       Document({{"mode", a},
                 {"public_delegation", "null"},
                 {"manifest_envelope", manifest},
                 {"bundle_envelope", bundle}}),
       false},
      {"unknown mode",
       Document({{"mode", Quoted("Manufacturer")},
                 {"manifest_envelope", manifest},
                 {"bundle_envelope", bundle}}),
       false},
      {"unknown member",
       Document({{"mode", m},
                 {"manifest_envelope", manifest},
                 {"bundle_envelope", bundle},
                 {"endpoint", Quoted("x")}}),
       false},
      {"duplicate member",
       Document({{"mode", m},
                 {"mode", m},
                 {"manifest_envelope", manifest},
                 {"bundle_envelope", bundle}}),
       false},
      {"number for a text",
       Document({{"mode", m}, {"manifest_envelope", "1"}, {"bundle_envelope", bundle}}), false},
      {"trailing data",
       Document({{"mode", m}, {"manifest_envelope", manifest}, {"bundle_envelope", bundle}}) + "{}",
       false},
  };
  for (const auto& c : cases) {
    auto parsed = parsePublicRegistrySelection(base::AsBytes(c.document));
    if (c.parses)
      EXPECT_TRUE(parsed) << c.name;
    else
      EXPECT_RESULT_ERROR(parsed, cspidentity::ErrAccountAuthority) << c.name;
  }

  // Parsed, then refused by the delegated verification.
  const std::string empty = Document({{"mode", a},
                                      {"public_delegation", Quoted("")},
                                      {"manifest_envelope", manifest},
                                      {"bundle_envelope", bundle}});
  EXPECT_RESULT_ERROR(
      VerifyPublicRegistrySelectionAt(signedParts.Profile, base::AsBytes(empty), At(kT0)),
      cspidentity::ErrAccountAuthority);
}

TEST_F(RegistrySelectionTest, EnvelopeTextsAreStrict) {
  const std::string manifest = base::EncodeBase64url(signedParts.Manifest);
  auto withManifest = [&](std::string text) {
    return Document({{"mode", Quoted("manufacturer")},
                     {"manifest_envelope", Quoted(text)},
                     {"bundle_envelope", Quoted(base::EncodeBase64url(signedParts.Update))}});
  };
  std::string standard = manifest;
  for (char& ch : standard) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  const std::string tooLong = base::EncodeBase64url(base::Bytes(6273, 0xA0));
  const std::string texts[] = {manifest + "=", manifest.substr(0, manifest.size() - 1) + "+",
                               tooLong, ""};
  ASSERT_NE(standard, manifest) << "the test envelope should use '-' or '_'";
  for (const auto& text : texts)
    EXPECT_RESULT_ERROR(parsePublicRegistrySelection(base::AsBytes(withManifest(text))),
                        cspidentity::ErrAccountAuthority)
        << text.substr(0, 20);
  EXPECT_RESULT_ERROR(parsePublicRegistrySelection(base::AsBytes(withManifest(standard))),
                      cspidentity::ErrAccountAuthority);
  // Non-zero unused trailing bits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  base::Bytes odd = signedParts.Manifest;
  if (odd.size() % 3 == 0) odd.pop_back();
  std::string trailing = base::EncodeBase64url(odd);
  trailing.back() = alphabet[alphabet.find(trailing.back()) | 1];
  EXPECT_RESULT_ERROR(parsePublicRegistrySelection(base::AsBytes(withManifest(trailing))),
                      cspidentity::ErrAccountAuthority);
}

TEST_F(RegistrySelectionTest, BindsToTheFirstEndpoint) {
  auto two = parts;
  two.Manifest.RegistryEndpoints.push_back(
      testkit::TrustFactory::RegistryEndpoint("second.example"));
  std::swap(two.Manifest.RegistryEndpoints[0], two.Manifest.RegistryEndpoints[1]);
  auto s = trust.SignBootstrap(two);
  auto parsed = parsePublicRegistrySelection(base::AsBytes(Manufacturer(s)));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(base::NullableBytes(parsed->registryEndpointID),
            two.Manifest.RegistryEndpoints[0].EndpointID);
  auto t = VerifyPublicRegistrySelectionAt(s.Profile, base::AsBytes(Manufacturer(s)), At(kT0));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->RegistryEndpoint().Host, "second.example");

  auto none = parts;
  none.Manifest.RegistryEndpoints.clear();
  EXPECT_RESULT_ERROR(
      parsePublicRegistrySelection(base::AsBytes(Manufacturer(trust.SignBootstrap(none)))),
      cspidentity::ErrAccountAuthority);
}

TEST_F(RegistrySelectionTest, DiscoveryFlagFollowsTheProfileRole) {
  // A "qs-mobile" profile needs the registry-discovery root; with the flag
  // unset the core would refuse the role.
  auto mobile = trust.ManufacturerBootstrap("qs-mobile", kT0);
  auto s = trust.SignBootstrap(mobile);
  auto t = VerifyPublicRegistrySelectionAt(s.Profile, base::AsBytes(Manufacturer(s)), At(kT0));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->ProductRole(), "qs-mobile");
  EXPECT_FALSE(
      VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0));
}

TEST_F(RegistrySelectionTest, DelegatedSelectionVerifies) {
  auto d = trust.AccountDelegatedBootstrap("qs-companion", kT0);
  auto s = trust.SignBootstrap(d.Parts);
  const std::string compact = trust.SignDelegation(d);
  const std::string doc =
      Document({{"mode", Quoted("account_delegated")},
                {"public_delegation", Quoted(compact)},
                {"manifest_envelope", Quoted(base::EncodeBase64url(s.Manifest))},
                {"bundle_envelope", Quoted(base::EncodeBase64url(s.Update))}});
  auto t = VerifyPublicRegistrySelectionAt(s.Profile, base::AsBytes(doc), At(kT0 + 1000));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->PublicRegistryDelegation(), compact);
  auto boot =
      VerifyPublicRegistrySelectionTimeBootstrapAt(s.Profile, base::AsBytes(doc), At(kT0 - kHour));
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ(boot->Anchor(), At(kT0));
}

}  // namespace
}  // namespace cspconnectioninfo
