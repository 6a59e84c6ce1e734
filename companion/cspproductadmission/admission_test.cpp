#include "companion/cspproductadmission/admission.h"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspproductadmission {
namespace {

using cspproductrelease::Requirement;
using cspproductrelease::Verified;

const Rejection* RejectionOf(const base::Error& err) { return base::As<Rejection>(err); }

std::string CodeOf(const base::Error& err) {
  const Rejection* r = RejectionOf(err);
  return r ? r->Code : "none: " + err.Message();
}

class AdmissionTest : public testing::Test {
 protected:
  base::Bytes Envelope(std::string_view product, std::uint64_t release,
                       std::vector<Requirement> r = {}) {
    return trust.SignRelease("manufacturer",
                             trust.ReleaseBody("manufacturer", product, release, std::move(r)));
  }
  Verified Statement(const base::Bytes& envelope) {
    return ASSERT_VALUE(cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")));
  }
  Admission For(std::string_view product, std::uint64_t release, std::vector<Requirement> r,
                std::vector<base::Bytes> keys = {}) {
    if (keys.empty()) keys = {base::ToBytes(trust.PublicKey("manufacturer"))};
    return ASSERT_VALUE(New(Statement(Envelope(product, release, std::move(r))), keys));
  }
  // A companion that needs relay 5 and link 3; a relay that needs companion 2.
  Admission Companion() { return For("qs-companion", 7, {{"qs-link", 3}, {"qs-relay", 5}}); }
  std::string RelayText(std::uint64_t release, std::vector<Requirement> r = {{"qs-companion", 2}}) {
    return base::EncodeBase64url(Envelope("qs-relay", release, std::move(r)));
  }

  testkit::TrustFactory trust;
};

TEST_F(AdmissionTest, NewAndLocalAcknowledgement) {
  Verified local = Statement(Envelope("qs-relay", 5));
  std::vector<base::Bytes> none, shortKey{base::Bytes(31, 1)};
  EXPECT_RESULT_ERROR(New(local, none), ErrAdmissionUnavailable);
  EXPECT_RESULT_ERROR(New(Verified(), std::vector<base::Bytes>{base::Bytes(32, 1)}),
                      ErrAdmissionUnavailable);
  EXPECT_RESULT_ERROR(New(local, shortKey), ErrManufacturerRoot);
  Admission relay = For("qs-relay", 5, {{"qs-companion", 2}});
  EXPECT_EQ(relay.LocalProduct(), "qs-relay");
  EXPECT_EQ(ASSERT_VALUE(relay.Acknowledgement()), "OK " + relay.Envelope() + "\n");
  // The companion accepts the relay's own line.
  EXPECT_FALSE(Companion().VerifyRelayAcknowledgement(ASSERT_VALUE(relay.Acknowledgement())));
}

TEST_F(AdmissionTest, PlainLineShapes) {
  std::string text = RelayText(5);
  EXPECT_EQ(ASSERT_VALUE(AcknowledgementEnvelope("OK " + text + "\n")), text);
  for (std::string bad :
       {std::string("OK \n"), "OK " + text, "OK " + text + "\r\n",
        "OK " + text.substr(0, 4) + " " + text.substr(4) + "\n", "ok " + text + "\n",
        "OK " + text + "\t\n", "OK " + std::string(12285, 'A') + "\n"})
    EXPECT_RESULT_ERROR(AcknowledgementEnvelope(bad), ErrAcknowledgement) << bad.size();
  EXPECT_EQ(CodeOf(Companion().VerifyRelayAcknowledgement("OK \n")), kCodeRemoteReleaseInvalid);
}

TEST_F(AdmissionTest, MutualCheckCodesAndTexts) {
  Admission companion = Companion();
  EXPECT_FALSE(companion.VerifyRemote(RelayText(5), "qs-relay"));

  base::Error old = companion.VerifyRemote(RelayText(4), "qs-relay");
  ASSERT_EQ(CodeOf(old), kCodePartnerTooOld);
  EXPECT_EQ(old.Message(), "qs-companion requires qs-relay release 5 or newer; received 4");
  EXPECT_EQ(RejectionOf(old)->MinimumRelease, 5u);
  EXPECT_EQ(RejectionOf(old)->ActualRelease, 4u);

  // The relay lists no minimum for the companion: the relay rejects.
  base::Error unsupported = companion.VerifyRemote(RelayText(5, {}), "qs-relay");
  ASSERT_EQ(CodeOf(unsupported), kCodePartnerNotSupported);
  EXPECT_EQ(unsupported.Message(), "qs-relay does not support partner qs-companion");
  // ... which the one-way relay check does not apply.
  EXPECT_FALSE(companion.VerifyRelayAcknowledgement("OK " + RelayText(5, {}) + "\n"));

  base::Error self = companion.VerifyRemote("!", "qs-companion");
  ASSERT_EQ(CodeOf(self), kCodeRemoteReleaseInvalid);
  EXPECT_EQ(self.Message(), "qs-companion product release could not be authenticated");
  EXPECT_EQ(CodeOf(companion.VerifyRemote(RelayText(5), "qs-mobile")), kCodeRemoteReleaseInvalid);
  EXPECT_EQ(CodeOf(companion.VerifyRemote(RelayText(5) + "=", "qs-relay")),
            kCodeRemoteReleaseInvalid);

  // Two listed keys that both verify: not exactly one manufacturer key.
  base::Bytes key = base::ToBytes(trust.PublicKey("manufacturer"));
  Admission twice = For("qs-companion", 7, {{"qs-relay", 5}}, {key, key});
  EXPECT_EQ(CodeOf(twice.VerifyRemote(RelayText(5), "qs-relay")), kCodeRemoteReleaseInvalid);

  EXPECT_FALSE(
      companion.VerifyRemoteEnvelope(Envelope("qs-relay", 6, {{"qs-companion", 2}}), "qs-relay"));
  EXPECT_EQ(CodeOf(companion.VerifyRemoteEnvelope(base::Bytes(8193, 0), "qs-relay")),
            kCodeRemoteReleaseInvalid);
  EXPECT_FALSE(companion.VerifyAcknowledgement("OK " + RelayText(5) + "\n", "qs-relay"));
  EXPECT_EQ(RejectionText(nullptr), "product admission rejected");
}

TEST_F(AdmissionTest, RelayBindingKnownAnswer) {
  auto v =
      testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                               "/companion/cspproductadmission/testdata/relay_binding_vectors.txt");
  base::Bytes registration(32);
  for (int i = 0; i < 32; ++i) registration[i] = std::uint8_t(i + 1);
  EXPECT_EQ(base::EncodeBase64url(*base::FromHex(v["envelope"])), v["envelope_text"]);
  EXPECT_EQ(
      base::ToHex(ASSERT_VALUE(relayAcknowledgementBinding(v["envelope_text"], registration))),
      v["binding"]);
  EXPECT_RESULT_ERROR(relayAcknowledgementBinding(v["envelope_text"], base::Bytes(32, 0)),
                      ErrRelayBinding);
}

TEST_F(AdmissionTest, BoundRelayAcknowledgement) {
  Admission companion = Companion();
  std::string text = RelayText(5);
  base::Bytes registration(32, 0x52);
  auto binding = ASSERT_VALUE(relayAcknowledgementBinding(text, registration));
  std::string signature =
      base::EncodeBase64url(trust.RelayProductAcknowledgement("relay-node", binding));
  base::ByteView relayKey = trust.PublicKey("relay-node");
  auto bound = [&](std::string_view sig) { return "OK " + text + " " + std::string(sig) + "\n"; };
  EXPECT_FALSE(companion.VerifyBoundRelayAcknowledgement(bound(signature), "qs-relay", registration,
                                                         relayKey));

  std::string sig63 = base::EncodeBase64url(base::Bytes(63, 1));
  std::string sig65 = base::EncodeBase64url(base::Bytes(65, 1));
  for (std::string bad :
       {bound(sig63), bound(sig65), "OK  " + text + " " + signature + "\n",
        "OK " + text + " " + signature + " \n", "OK " + text + "  " + signature + "\n",
        "OK " + text + "\n", "OK " + text + " " + signature}) {
    base::Error err =
        companion.VerifyBoundRelayAcknowledgement(bad, "qs-relay", registration, relayKey);
    EXPECT_EQ(CodeOf(err), kCodeRelayProofInvalid) << bad.substr(bad.size() - 8);
    EXPECT_EQ(err.Message(), "Relay product admission proof rejected");
  }
  // Signed for another registration, or by another key.
  base::Bytes other(32, 0x53);
  EXPECT_EQ(CodeOf(companion.VerifyBoundRelayAcknowledgement(bound(signature), "qs-relay", other,
                                                             relayKey)),
            kCodeRelayProofInvalid);
  EXPECT_EQ(CodeOf(companion.VerifyBoundRelayAcknowledgement(
                bound(signature), "qs-relay", registration, trust.PublicKey("agent"))),
            kCodeRelayProofInvalid);
  EXPECT_ERROR(companion.VerifyBoundRelayAcknowledgement(bound(signature), "qs-relay",
                                                         base::Bytes(32, 0), relayKey),
               ErrRelayBinding);
  EXPECT_EQ(CodeOf(companion.VerifyBoundRelayAcknowledgement(bound(signature), "qs-mobile",
                                                             registration, relayKey)),
            kCodeRemoteReleaseInvalid);
  // The relay check runs first: an old relay is refused as too old.
  std::string oldText = RelayText(4);
  auto oldBinding = ASSERT_VALUE(relayAcknowledgementBinding(oldText, registration));
  std::string oldLine =
      "OK " + oldText + " " +
      base::EncodeBase64url(trust.RelayProductAcknowledgement("relay-node", oldBinding)) + "\n";
  EXPECT_EQ(CodeOf(companion.VerifyBoundRelayAcknowledgement(oldLine, "qs-relay", registration,
                                                             relayKey)),
            kCodePartnerTooOld);
}

TEST_F(AdmissionTest, RelayAndControllerSideOperations) {
  Admission relay = For("qs-relay", 5, {{"qs-companion", 2}, {"qs-link", 1}, {"qs-mobile", 1}});
  base::Bytes node = Envelope("qs-relay", 6);
  EXPECT_EQ(ASSERT_VALUE(relay.RelayNodeAcknowledgement(node)),
            "OK " + base::EncodeBase64url(node) + "\n");
  EXPECT_EQ(CodeOf(testkit::ErrorOf(Companion().RelayNodeAcknowledgement(node))),
            kCodeRemoteReleaseInvalid);

  EXPECT_EQ(ASSERT_VALUE(relay.AccountEndpointRelease(Envelope("qs-desktop", 3))).Product(),
            "qs-desktop");
  base::Error notEndpoint = testkit::ErrorOf(relay.AccountEndpointRelease(node));
  EXPECT_EQ(notEndpoint.Message(), "endpoint product release could not be authenticated");

  base::Bytes target = Envelope("qs-companion", 7, {{"qs-link", 3}, {"qs-relay", 5}});
  base::Bytes controller = Envelope("qs-link", 4, {{"qs-companion", 7}, {"qs-relay", 5}});
  EXPECT_FALSE(relay.VerifyMediaSessionProducts(target, "qs-companion", controller, "qs-link"));
  base::Error same = relay.VerifyMediaSessionProducts(target, "qs-mobile", target, "qs-mobile");
  EXPECT_EQ(CodeOf(same), kCodeRemoteReleaseInvalid);
  EXPECT_EQ(RejectionOf(same)->RejectingProduct, "qs-relay");
  EXPECT_EQ(RejectionOf(same)->RejectedProduct, "");
  base::Bytes oldController = Envelope("qs-link", 2, {{"qs-companion", 7}, {"qs-relay", 5}});
  EXPECT_EQ(
      relay.VerifyMediaSessionProducts(target, "qs-companion", oldController, "qs-link").Message(),
      "qs-companion requires qs-link release 3 or newer; received 2");

  Admission link = For("qs-link", 4, {{"qs-mobile", 1}});
  EXPECT_EQ(ASSERT_VALUE(link.MobileRendezvousEndpointRelease(Envelope("qs-mobile", 2))).Release(),
            2u);
  EXPECT_EQ(CodeOf(testkit::ErrorOf(
                Companion().MobileRendezvousEndpointRelease(Envelope("qs-mobile", 2)))),
            kCodeRemoteReleaseInvalid);
}

}  // namespace
}  // namespace cspproductadmission
