// The route authority's prepared route set seen through the enrollment
// records' interface.
#include "companion/cspsupervisor/postjoin_route_set.h"

#include <gtest/gtest.h>

#include "companion/csppostjoin/csppostjoin_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

namespace fixture = csppostjoin::fixture;

TEST(PostJoinRouteSetTest, ForwardsTheHeldRouteSet) {
  const auto key = fixture::SigningKey(0xA1);
  const csppostjoin::verifiedRouteSet set = fixture::RouteSet(key);
  const base::Bytes enrollment =
      ASSERT_VALUE(csppostjoin::EncodeEnrollmentContext(fixture::Enrollment()));
  const base::Bytes binding =
      ASSERT_VALUE(csppostjoin::EncodePreparedBindingContext(fixture::Binding()));
  const base::Bytes authority =
      ASSERT_VALUE(csppostjoin::EncodeArtifactServiceAuthority(fixture::Authority()));
  auto restored = csppostjoin::RestorePreparedRouteSet(set.encoded(), enrollment, binding,
                                                       authority, key.publicKey);
  ASSERT_TRUE(restored);
  const PostJoinRouteSet routes(*restored);
  const PreparedRouteSet& view = routes;
  EXPECT_EQ(view.Bytes(), base::ToBytes(set.encoded()));
  EXPECT_EQ(base::ToBytes(view.Digest()), base::ToBytes(set.digest()));
  EXPECT_EQ(view.EnrollmentContextBytes(), enrollment);
  EXPECT_EQ(view.PreparedBindingBytes(), binding);
  EXPECT_EQ(view.ArtifactAuthorityBytes(), authority);

  const csppostjoin::RouteCapabilityBody primary = ASSERT_VALUE(set.primary().body());
  csppostjoin::WaitingObservation o{std::string(csppostjoin::kWaitingObservationDomain),
                                    1,
                                    primary.RouteAuthorityID,
                                    primary.RouteHandle,
                                    primary.Role,
                                    base::NullableBytes(set.primary().digest()),
                                    primary.CompanionBindingSHA256,
                                    1,
                                    primary.IssuedAtMS,
                                    primary.ExpiresAtMS};
  EXPECT_FALSE(view.ValidatePrimaryWaitingObservation(
      ASSERT_VALUE(csppostjoin::EncodeWaitingObservation(o))));
  EXPECT_TRUE(view.ValidatePrimaryWaitingObservation(base::ToBytes("waiting")));
}

}  // namespace
}  // namespace cspsupervisor
