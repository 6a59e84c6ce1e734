#include "companion/cspsessionhosts/product_curl_package_testing.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ed25519.h"
#include "base/random.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts::testing_util {

std::shared_ptr<ProductCurlHostRuntime> FakePackage::runtime() const { return Runtime; }

base::Result<cspcompanionrecords::CompanionIdentityMaterial>
FakePackage::companionIdentityMaterial() {
  if (ReadError) return base::Fail(ReadError);
  return cspcompanionrecords::CompanionIdentityMaterial{
      base::SecretBytes(base::AsBytes("identity secret")), Identity};
}

cspidentity::Binding CompanionIdentity() {
  auto pair = base::crypto::Ed25519Generate(base::SystemRandom());
  cspidentity::Binding b;
  b.Domain = std::string(cspidentity::kBindingDomain);
  b.Realm = cspidentity::Realm("example.test");
  b.Kind = "companion";
  b.PublicID = cspidentity::PublicID(123456789);
  b.DisplayName = "Workstation";
  b.IdentityKey = base::NullableBytes(base::Bytes(pair.publicKey.begin(), pair.publicKey.end()));
  auto fingerprint = cspwire::JoinFingerprint(pair.publicKey);
  EXPECT_TRUE(fingerprint) << testkit::ErrorOf(fingerprint);
  if (fingerprint)
    b.Fingerprint = base::NullableBytes(base::Bytes(fingerprint->begin(), fingerprint->end()));
  b.Generation = 1;
  b.RegisteredAtMS = 1750000000000;
  EXPECT_FALSE(b.Validate()) << b.Validate();
  return b;
}

}  // namespace cspsessionhosts::testing_util
