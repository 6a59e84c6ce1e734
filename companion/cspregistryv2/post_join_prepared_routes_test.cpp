#include <gtest/gtest.h>

#include "companion/csppostjoin/csppostjoin_testing.h"
#include "companion/cspregistryv2/post_join_prepared_routes.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

namespace pj = csppostjoin;

class PostJoinPreparedRoutesTest : public testing::Test {
 protected:
  PostJoinPreparedRoutesTest() {
    auto restored = pj::RestorePreparedRouteSet(
        set.encoded(), ASSERT_VALUE(pj::EncodeEnrollmentContext(pj::fixture::Enrollment())),
        ASSERT_VALUE(pj::EncodePreparedBindingContext(pj::fixture::Binding())),
        ASSERT_VALUE(pj::EncodeArtifactServiceAuthority(pj::fixture::Authority())), key.publicKey);
    EXPECT_TRUE(restored) << restored.error();
    if (restored) routes = std::move(*restored);
  }

  base::crypto::Ed25519KeyPair key = pj::fixture::SigningKey(0xA1);
  pj::verifiedRouteSet set = pj::fixture::RouteSet(key);
  pj::PreparedRouteSet routes;
};

TEST_F(PostJoinPreparedRoutesTest, LendsEachCapabilityWithItsProjection) {
  const RegistryRouteSet registry(routes);
  const pj::RouteCapabilityBody retry = ASSERT_VALUE(routes.routeSet().retry().body());
  EXPECT_FALSE(registry.WithRetryRegistryCapability(
      [&](base::ByteView envelope, const PostJoinCapabilityProjection& p) {
        EXPECT_EQ(base::ToBytes(envelope), base::ToBytes(routes.routeSet().retry().encoded()));
        EXPECT_EQ(p.Role, kRouteRoleStatus2Retry);
        EXPECT_EQ(p.RouteHandle, base::ToBytes(retry.RouteHandle.view()));
        EXPECT_EQ(p.ExpiresAtMS, retry.ExpiresAtMS);
        EXPECT_EQ(p.Authority.RelayEndpointID,
                  base::ToBytes(pj::fixture::Authority().RelayEndpointID.view()));
        EXPECT_EQ(p.Digest, base::ToBytes(routes.routeSet().retry().digest()));
        return base::Error();
      }));
  const base::Error own = base::Error::Fixed("ticket step failed");
  EXPECT_ERROR(registry.WithPrimaryRegistryCapability(
                   [&](base::ByteView, const PostJoinCapabilityProjection& p) {
                     EXPECT_EQ(p.Role, kRouteRolePrimaryLogin);
                     return own;
                   }),
               own);
}

// The adapter and the route set it wraps answer with the same error values,
// so a caller recognises them whichever refused.
TEST_F(PostJoinPreparedRoutesTest, RefusalsAreTheRouteSetsOwn) {
  const auto any = [](base::ByteView, const PostJoinCapabilityProjection&) {
    return base::Error();
  };
  EXPECT_ERROR(RegistryRouteSet(pj::PreparedRouteSet()).WithPrimaryRegistryCapability(any),
               pj::ErrPrimaryRegistryCapabilityUnavailable);
  EXPECT_ERROR(RegistryRouteSet(routes).WithPrimaryRegistryCapability(nullptr),
               pj::ErrPrimaryRegistryCapabilityUnavailable);
  EXPECT_ERROR(RegistryRouteSet(pj::PreparedRouteSet()).WithRetryRegistryCapability(any),
               ErrRetryCapabilityUnavailable);
  EXPECT_ERROR(RegistryStatus2Reconciliation(pj::PreparedStatus2Reconciliation())
                   .WithRetryControllerMaterial(RegistryRouteSet(routes), nullptr),
               pj::ErrRetryControllerMaterialUnavailable);
}

}  // namespace
}  // namespace cspregistryv2
