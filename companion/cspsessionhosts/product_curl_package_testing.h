// The open portable package as the product curl host reads it (tests only):
// its runtime and a companion identity that tests choose.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/ed25519.h"
#include "base/random.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts::testing_util {

class FakePackage final : public ProductCurlPackage {
 public:
  std::shared_ptr<ProductCurlHostRuntime> runtime() const override { return Runtime; }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> companionIdentityMaterial()
      override {
    if (ReadError) return base::Fail(ReadError);
    return cspcompanionrecords::CompanionIdentityMaterial{
        base::SecretBytes(base::AsBytes("identity secret")), Identity};
  }
  std::shared_ptr<ProductCurlHostRuntime> Runtime;
  cspidentity::Binding Identity;
  base::Error ReadError;
};

// A valid companion identity binding with a fresh key, public ID 123456789.
inline cspidentity::Binding CompanionIdentity() {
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
