// Fixture shared by the tests of produced connection information, its trust,
// freshness and snapshots (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {

inline constexpr std::uint64_t kProducedT0 = 1767225600000;  // 2026-01-01, a whole second
inline constexpr std::uint64_t kProducedNow = kProducedT0 + 1000;
inline constexpr base::Duration kProducedContinuous = std::chrono::hours(5);

inline base::WallTime AtMS(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(std::int64_t(ms));
}

class ProducedFixture : public testing::Test {
 protected:
  base::Result<Body> Build(std::uint64_t atMS = kProducedNow) {
    return BuildProducerBodyAt(producer.Trust, id, route, release, AtMS(atMS));
  }
  Envelope Signed(const Body& body) { return trust.SignConnection(producer.CompanionKey, body); }
  // build -> sign -> verify at the same time and reading.
  ProducedConnection Issue(std::uint64_t atMS = kProducedNow,
                           base::Duration continuous = kProducedContinuous) {
    const Body body = ASSERT_VALUE(Build(atMS));
    return ASSERT_VALUE(
        VerifyProducedEnvelopeAt(Signed(body), AtMS(atMS), producer.Trust, continuous));
  }

  testkit::TrustFactory trust;
  testkit::TrustFactory::Producer producer = trust.ManufacturerProducer(
      trust.ManufacturerBootstrap("qs-companion", kProducedT0), kProducedNow);
  base::Bytes id = base::Bytes(32, 0x11);
  base::Bytes route = base::Bytes(32, 0x22);
  base::Bytes release = base::Bytes(200, 0x52);
};

}  // namespace cspconnectioninfo
