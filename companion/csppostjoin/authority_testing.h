// Test fixture: a route set authority over one enrollment chain (consent,
// bindings and the companion's key from testkit), a fake issued connection
// whose snapshot names that companion, a fake trust store and a manual
// continuous clock. Only tests include this header.
#pragma once

#include <memory>

#include "base/random.h"
#include "companion/csppostjoin/csppostjoin.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/enroll_chain.h"
#include "testkit/fake_route_authority_services.h"

namespace csppostjoin::fixture {

inline constexpr std::int64_t kT0 = 1767225600000;  // the connection information's issue
inline base::WallTime At(std::int64_t offsetMS) {
  return base::WallTime::FromUnixMillis(kT0 + offsetMS);
}

inline IssuanceSnapshot Snapshot(const cspidentity::Binding& companion) {
  return testkit::IssuanceSnapshotFor(companion, kT0);
}

struct AuthorityFixture {
  // activation 1 s after issue, request time 2 s, store and caller time 3 s.
  AuthorityFixture()
      : connection(std::make_shared<testkit::FakeIssuedConnection>(Snapshot(chain.companion))),
        clock(std::make_shared<continuous::ManualClock>(5'000'000'000)),
        store(std::make_shared<testkit::FakeRegistryTrustStore>(At(3000), At(2000))) {}

  base::Result<std::unique_ptr<CompanionRouteSetAuthority>> Make(base::Random* random = nullptr) {
    return NewCompanionRouteSetAuthority(connection, clock, store, At(0),
                                         chain.fx.companionKey.privateKey.view(), random);
  }
  base::Result<PreparedRouteSet> Prepare(CompanionRouteSetAuthority& a,
                                         base::WallTime now = At(3000)) {
    return a.PrepareEnrollment(chain.consent, attachment, chain.agent, chain.companion, activation,
                               now);
  }
  // The consent carrying `routes`.
  cspenroll::EnrollmentConsent With(const PreparedRouteSet& routes) const {
    cspenroll::EnrollmentConsent c = chain.consent;
    c.RouteSet = routes.Bytes();
    c.RouteSetSHA256 = base::NullableBytes(base::ByteView(routes.Digest()));
    return c;
  }

  testkit::EnrollChain chain;
  base::Bytes attachment = base::Bytes(32, 0xA7);
  base::WallTime activation = At(1000);
  std::shared_ptr<testkit::FakeIssuedConnection> connection;
  std::shared_ptr<continuous::ManualClock> clock;
  std::shared_ptr<testkit::FakeRegistryTrustStore> store;
};

}  // namespace csppostjoin::fixture
