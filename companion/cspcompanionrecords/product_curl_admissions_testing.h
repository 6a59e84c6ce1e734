// The product admissions a relay route needs (tests only): the companion's
// packaged release with its manufacturer roots, and the relay's
// acknowledgement line, under one manufacturer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_host.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords::testing_util {

struct ProductAdmissions {
  ProductAdmissions() {
    auto companion = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", "qs-companion", 7, {{"qs-relay", 5}}));
    auto relay = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", "qs-relay", 5, {{"qs-companion", 2}}));
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    auto c = cspproductrelease::Verify(companion, trust.PublicKey("manufacturer"));
    auto r = cspproductrelease::Verify(relay, trust.PublicKey("manufacturer"));
    EXPECT_TRUE(c && r);
    if (!c || !r) return;
    auto ra = cspproductadmission::New(*r, keys);
    EXPECT_TRUE(ra);
    if (!ra) return;
    CompanionRelease = *c;
    Roots = keys;
    auto line = ra->Acknowledgement();
    EXPECT_TRUE(line) << testkit::ErrorOf(line);
    if (line) RelayLine = *line;
  }
  // What the package holds for the companion: its release and the roots.
  void GiveTo(testkit::FakeProductCurlHostRuntime& runtime) const {
    runtime.Release = CompanionRelease;
    runtime.Roots = Roots;
  }

  testkit::TrustFactory trust;
  cspproductrelease::Verified CompanionRelease;
  std::vector<base::Bytes> Roots;
  std::string RelayLine;
};

}  // namespace cspcompanionrecords::testing_util
