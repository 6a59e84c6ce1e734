// Test material of the bootstrap servers: the product releases and
// admissions, the companion's binding and copy text, and a controller's
// client options.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/e2ee/identifiers.h"
#include "testkit/bootstrap_client.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace cspbootstrap::testing {

inline constexpr std::string_view kPassword = "00112233445566778899aabbccddeeff0011223344556677";
inline constexpr std::string_view kComputerID = "123456789";

inline std::int64_t NowMS() { return *base::SystemWallClock().Now().UnixMillis(); }

struct Material {
  testkit::TrustFactory trust;

  base::Bytes Release(std::string_view product,
                      std::vector<cspproductrelease::Requirement> partners) {
    return trust.SignRelease("manufacturer",
                             trust.ReleaseBody("manufacturer", product, 1, partners));
  }
  cspproductadmission::Admission AdmissionOf(std::string_view product,
                                             std::vector<cspproductrelease::Requirement> partners) {
    auto verified = TESTKIT_MUST(
        cspproductrelease::Verify(Release(product, partners), trust.PublicKey("manufacturer")));
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    return TESTKIT_MUST(cspproductadmission::New(verified, keys));
  }
  cspproductadmission::Admission Companion() {
    return AdmissionOf("qs-companion", {{"qs-link", 1}, {"qs-mobile", 1}, {"qs-relay", 1}});
  }
  cspproductadmission::Admission Relay() { return AdmissionOf("qs-relay", {{"qs-companion", 1}}); }
  // A controller of `product`: its admission and the base64url release
  // envelope it sends.
  static std::vector<cspproductrelease::Requirement> ControllerPartners() {
    return {{"qs-companion", 1}, {"qs-relay", 1}};
  }
  cspproductadmission::Admission Controller(std::string_view product) {
    return AdmissionOf(product, ControllerPartners());
  }
  std::string ControllerRelease(std::string_view product) {
    return base::EncodeBase64url(Release(product, ControllerPartners()));
  }
  cspidentity::Binding CompanionBinding() {
    return trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1,
                          static_cast<std::uint64_t>(NowMS()) - 86400000);
  }
  // A copy text of the companion's current connection information.
  std::string CopyText() {
    auto body = trust.ConnectionBody("companion-a", static_cast<std::uint64_t>(NowMS()));
    auto envelope = trust.SignConnection("companion-a", body);
    return TESTKIT_MUST(cspconnectioninfo::EncodeCopy(envelope.Body, envelope.Signature));
  }
};

}  // namespace cspbootstrap::testing
