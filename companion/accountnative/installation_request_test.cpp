#include "companion/accountnative/installation_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/ed25519.h"
#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/installation_testing.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace accountnative {
namespace {

using testing_util::FakeProvider;

std::shared_ptr<InstallationSigner> SignerOf(base::ByteView seed) {
  auto provider = std::make_shared<FakeProvider>();
  provider->stored = testing_util::RecordFromSeed(seed);
  base::ScriptedRandom unused{base::Bytes{}};
  return ASSERT_VALUE(LoadOrCreateInstallation(base::Context::Background(), provider, unused));
}

base::SecretBytes EndpointKey(base::ByteView seed) {
  return ASSERT_VALUE(base::crypto::Ed25519FromSeed(seed)).privateKey.Clone();
}

base::Result<base::Bytes> Encode(std::string_view op, std::string_view payload,
                                 InstallationSigner* signer, base::ByteView endpointKey,
                                 const base::Context& ctx = base::Context::Background()) {
  return EncodeInstallationRequest(ctx, op, base::AsBytes(payload), signer, endpointKey);
}

bool Refused(const base::Result<base::Bytes>& r) {
  return base::Is(testkit::ErrorOf(r), ErrInstallationUnavailable);
}

// Signing inputs and envelopes computed by testdata/installation_request.py.
TEST(InstallationRequestTest, MatchesTheIndependentScript) {
  testkit::KnownAnswers kat(std::string(QS_SOURCE_ROOT) +
                            "/companion/accountnative/testdata/installation_request.txt");
  ASSERT_FALSE(kat.empty());
  for (int n : {0, 1}) {
    const std::string i = "." + std::to_string(n);
    SCOPED_TRACE(kat.Text("operation" + i));
    const auto op = FindInstallationOperation(kat.Text("operation" + i));
    ASSERT_TRUE(op);
    auto signer = SignerOf(kat.Bytes("installation_seed" + i));
    auto endpoint = EndpointKey(kat.Bytes("endpoint_seed" + i));
    const std::string payload = kat.Text("payload" + i);
    const auto digest = base::crypto::Sha256(base::AsBytes(payload));
    const base::ByteView endpointPublic = endpoint.view().subspan(32);
    EXPECT_EQ(base::ToHex(InstallationSigningInput(op->InstallationLabel, op->Path,
                                                   signer->PublicKey(), endpointPublic, digest)),
              kat.Text("installation_input" + i));
    EXPECT_EQ(base::ToHex(InstallationSigningInput(op->EndpointLabel, op->Path, signer->PublicKey(),
                                                   endpointPublic, digest)),
              kat.Text("endpoint_input" + i));
    auto envelope = ASSERT_VALUE(Encode(op->Word, payload, signer.get(), endpoint.view()));
    EXPECT_EQ(base::AsString(envelope), kat.Text("envelope" + i));
  }
  // The service grant's inputs: 42- and 43-byte labels, a 38-byte path.
  EXPECT_EQ(kat.Bytes("installation_input.0").size(), 187u);
  EXPECT_EQ(kat.Bytes("endpoint_input.0").size(), 188u);
  EXPECT_EQ(FindInstallationOperation("service-grant")->Path.size(), 38u);
}

std::string ServiceGrant(std::string_view extra = "", std::string_view proof = "p") {
  return std::string(R"({"version":1,"operation_id":"op","iat":1,"exp":2,)") +
         R"("registry_scope_sha256":"s","product_release":"r","admission_proof":")" +
         std::string(proof) + "\"" + std::string(extra) + "}";
}

TEST(InstallationRequestTest, TakesOnlyAnObjectWithTheOperationsMembers) {
  auto signer = SignerOf(base::Bytes(32, 1));
  auto endpoint = EndpointKey(base::Bytes(32, 2));
  // Exactly 11000 bytes, then one more.
  const std::size_t fill = 11000 - ServiceGrant().size();
  const std::string longest = ServiceGrant("", std::string(fill + 1, 'p'));
  ASSERT_EQ(longest.size(), 11000u);
  EXPECT_TRUE(Encode("service-grant", longest, signer.get(), endpoint.view()));
  EXPECT_TRUE(Refused(Encode("service-grant", ServiceGrant("", std::string(fill + 2, 'p')),
                             signer.get(), endpoint.view())));

  const struct {
    const char* name;
    std::string op;
    std::string payload;
  } refused[] = {
      {"empty", "service-grant", ""},
      {"array", "service-grant", "[1]"},
      {"member missing", "service-grant",
       R"({"version":1,"operation_id":"op","iat":1,"exp":2,"registry_scope_sha256":"s","product_release":"r"})"},
      {"extra member", "service-grant", ServiceGrant(R"(,"more":1)")},
      {"null member", "service-grant",
       R"({"version":1,"operation_id":null,"iat":1,"exp":2,"registry_scope_sha256":"s","product_release":"r","admission_proof":"p"})"},
      {"duplicate member", "service-grant", ServiceGrant(R"(,"iat":1)")},
      {"renew with proof", "renew",
       R"({"version":1,"operation_id":"op","iat":1,"exp":2,"proof":"x","expected_sequence":1})"},
      {"unknown operation", "grant", ServiceGrant()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Refused(Encode(c.op, c.payload, signer.get(), endpoint.view())));
  }
  EXPECT_TRUE(Encode(
      "renew",
      R"({"version":1,"operation_id":"op","iat":1,"exp":2,"lease":"x","expected_sequence":1})",
      signer.get(), endpoint.view()));
  EXPECT_TRUE(Encode(
      "release",
      R"({"version":1,"operation_id":"op","iat":1,"exp":2,"proof":"x","expected_sequence":1})",
      signer.get(), endpoint.view()));
}

// A signer under the test's control.
class ScriptedSigner final : public InstallationSigner {
 public:
  explicit ScriptedSigner(std::shared_ptr<InstallationSigner> real) : real_(std::move(real)) {}
  void Close() override { real_->Close(); }
  base::Bytes PublicKey() const override {
    ++keys;
    if (keys > 1 && changeKey) return base::Bytes(32, 0x55);
    return real_->PublicKey();
  }
  base::Result<std::array<std::uint8_t, 64>> Sign(const base::Context& ctx,
                                                  base::ByteView message) override {
    auto s = real_->Sign(ctx, message);
    if (s && badSignature) (*s)[0] ^= 1;
    return s;
  }
  bool changeKey = false;
  bool badSignature = false;
  mutable int keys = 0;

 private:
  std::shared_ptr<InstallationSigner> real_;
};

TEST(InstallationRequestTest, RefusesBadKeysAndAnUntrustworthySigner) {
  auto signer = SignerOf(base::Bytes(32, 1));
  auto endpoint = EndpointKey(base::Bytes(32, 2));
  const std::string payload = ServiceGrant();
  EXPECT_TRUE(Encode("service-grant", payload, signer.get(), endpoint.view()));

  EXPECT_TRUE(Refused(Encode("service-grant", payload, signer.get(), endpoint.view().first(63))));
  base::Bytes longer = base::ToBytes(endpoint.view());
  longer.push_back(0);
  EXPECT_TRUE(Refused(Encode("service-grant", payload, signer.get(), longer)));
  base::Bytes zeroHalf = base::ToBytes(endpoint.view());
  std::fill(zeroHalf.begin() + 32, zeroHalf.end(), 0);
  EXPECT_TRUE(Refused(Encode("service-grant", payload, signer.get(), zeroHalf)));
  EXPECT_TRUE(Refused(Encode("service-grant", payload, nullptr, endpoint.view())));
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(Refused(Encode("service-grant", payload, signer.get(), endpoint.view(), ended.ctx)));

  ScriptedSigner changing(signer);
  changing.changeKey = true;
  EXPECT_TRUE(Refused(Encode("service-grant", payload, &changing, endpoint.view())));
  ScriptedSigner forging(signer);
  forging.badSignature = true;
  EXPECT_TRUE(Refused(Encode("service-grant", payload, &forging, endpoint.view())));

  // The signer's own refusal is not passed through.
  signer->Close();
  EXPECT_TRUE(Refused(Encode("service-grant", payload, signer.get(), endpoint.view())));
}

}  // namespace
}  // namespace accountnative
