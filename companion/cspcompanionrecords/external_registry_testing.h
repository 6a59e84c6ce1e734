// The external Registry scene: a fake registry on loopback, the embedded
// product values swapped for a set issued a minute ago (so that its roots
// hold at the real wall clock), and public Registry selections naming that
// fake, signed under the embedded profile's root. The embedded profile
// carries the account authority of kGrantIssuer, so service grants minted
// by it verify under the selections. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords::testing_util {

class ExternalRegistryScene : public ::testing::Test {
 protected:
  static base::WallTime AtMS(std::uint64_t ms) {
    return base::WallTime::FromUnixMillis(std::int64_t(ms));
  }

  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    nowMS = std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
    issuedMS = nowMS / 1000 * 1000 - 60000;
    grantAuthority = trust.GrantAuthority(kGrantIssuer, nowMS / 1000);
    embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issuedMS,
                                               {grantAuthority});
    embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
        embedded.Profile, embedded.BuildID, embedded.Channel, embedded.ManifestEnvelope,
        embedded.BundleEnvelope, embedded.RegistryEndpointID, embedded.ReleaseClaim,
        embedded.ReleaseManifestSHA256, true});
  }
  void TearDown() override { embeddedScope.reset(); }

  // The bootstrap parts of a selection naming the fake registry, signed by
  // the embedded profile's root ("root-a") unless the test changes RootKey.
  testkit::TrustFactory::BootstrapParts SelectionParts(std::uint64_t issuedAtMS) {
    auto parts = trust.ManufacturerBootstrap("qs-companion", issuedAtMS);
    parts.Bundle = registry.Bundle();
    parts.Manifest.RegistryEndpoints = {registry.Endpoint()};
    return parts;
  }
  // The manufacturer selection document of `parts`; `padding` spaces after
  // the opening brace.
  std::string Selection(const testkit::TrustFactory::BootstrapParts& parts,
                        std::size_t padding = 0) {
    const auto s = trust.SignBootstrap(parts);
    const auto quoted = [](std::string_view text) { return testkit::TrustFactory::JSONText(text); };
    return "{" + std::string(padding, ' ') + quoted("mode") + ":" + quoted("manufacturer") + "," +
           quoted("manifest_envelope") + ":" + quoted(base::EncodeBase64url(s.Manifest)) + "," +
           quoted("bundle_envelope") + ":" + quoted(base::EncodeBase64url(s.Update)) + "}";
  }
  std::string Selection() { return Selection(SelectionParts(issuedMS)); }
  // An account service grant for `binding` under the verified selection
  // `bootstrap`, minted by the embedded account authority, issued at iatS
  // for lifetimeS seconds.
  std::string ServiceGrant(const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap,
                           const cspconnectioninfo::AccountServiceAdmissionBinding& binding,
                           std::uint64_t iatS, std::uint64_t lifetimeS = 300) {
    return trust.SignAccountDocument(
        grantAuthority, cspconnectioninfo::kServiceGrantType,
        testkit::TrustFactory::ServiceGrantClaims(*cspconnectioninfo::GrantBootstrapOf(bootstrap),
                                                  binding, kGrantIssuer, iatS, lifetimeS));
  }
  // The same, padded to exactly `size` bytes.
  std::string SelectionOfSize(std::size_t size) {
    const std::string plain = Selection();
    return plain.size() >= size ? plain : Selection(SelectionParts(issuedMS), size - plain.size());
  }

  static constexpr std::string_view kGrantIssuer = "https://account.example";

  testkit::TrustFactory trust;
  cspidentity::AccountAuthorityEntry grantAuthority;
  testkit::FakeRegistry registry;
  std::uint64_t nowMS = 0, issuedMS = 0;
  testkit::TrustFactory::EmbeddedTrustTexts embedded;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> embeddedScope;
};

}  // namespace cspcompanionrecords::testing_util
