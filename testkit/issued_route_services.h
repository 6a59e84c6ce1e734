// The route set authority's services over the companion's real ones, for
// tests that run post-join routes end to end: a manufacturer producer trust
// for the test's companion identity, connection information issued under it
// and verified, and the registry trust store over a new vault in a scratch
// folder with that trust's registry authority installed.
//
//   testkit::IssuedRouteServicesFixture real(companion, companionKey, issuedAtMS);
//   ASSERT_FALSE(real.SetupError());
//   auto authority = csppostjoin::NewCompanionRouteSetAuthority(
//       real.services.Connection, real.clock, real.services.Store, ...);
//
// The store's wall clock is the test's (SetWall). One manual continuous clock
// is read both by the store's freshness checks and, through `clock`, by the
// authority, as the system's continuous clock is in the companion; advancing
// it moves both. The second constructor puts another clock (the system's) in
// its place.
//
// Header-only: its users link csppostjoin, which brings the store, the vault
// and the platform layer. Neither copied nor moved (the store's clocks point
// into it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/testing/manual_clock.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/csppostjoin/issued_route_services.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/clock.h"
#include "testkit/trust_factory.h"

namespace testkit {

// A route authority clock that reads a base::ContinuousClock.
class SharedContinuousClock : public continuous::Clock {
 public:
  explicit SharedContinuousClock(base::ContinuousClock& clock) : clock_(clock) {}
  base::Result<std::int64_t> Now() override { return clock_.Now().Nanos(); }
  base::TimerService& Timers() override { return clock_.Timers(); }

 private:
  base::ContinuousClock& clock_;
};

class IssuedRouteServicesFixture {
 public:
  // The bootstrap is issued 1 s before `issuedAtMS`; the producer trust, the
  // connection information (its identifier 32 x 0x11, route handle 32 x
  // 0x22) and the installed authority at `issuedAtMS`, continuous reading 5 h.
  IssuedRouteServicesFixture(const cspidentity::Binding& companion,
                             const base::crypto::Ed25519KeyPair& companionKey,
                             std::uint64_t issuedAtMS)
      : wallMS(issuedAtMS) {
    error_ = setUp(companion, companionKey, issuedAtMS);
  }
  // The same on `readings` in place of the manual clock, for tests that also
  // build clients reading the system's continuous clock (authenticated
  // Registry clients do).
  IssuedRouteServicesFixture(const cspidentity::Binding& companion,
                             const base::crypto::Ed25519KeyPair& companionKey,
                             std::uint64_t issuedAtMS, base::ContinuousClock& readings)
      : wallMS(issuedAtMS), readings_(&readings) {
    error_ = setUp(companion, companionKey, issuedAtMS);
  }
  ~IssuedRouteServicesFixture() { (void)vault.Close(); }
  IssuedRouteServicesFixture(const IssuedRouteServicesFixture&) = delete;
  IssuedRouteServicesFixture& operator=(const IssuedRouteServicesFixture&) = delete;

  // Empty once everything above was made.
  const base::Error& SetupError() const { return error_; }
  void SetWall(std::uint64_t ms) { wallMS.store(ms); }

  TrustFactory trust;
  TrustFactory::Producer producer;
  platform::ScratchDir dir;
  cspvault::Store vault;
  std::atomic<std::uint64_t> wallMS;
  base::ManualContinuousClock continuous{
      base::ContinuousTime::FromNanos(std::chrono::nanoseconds(std::chrono::hours(5)).count())};

 private:
  base::ContinuousClock* readings_ = &continuous;  // what the store and the authority read

 public:
  std::shared_ptr<SharedContinuousClock> clock =
      std::make_shared<SharedContinuousClock>(*readings_);
  cspregistrytrust::Store store;
  cspconnectioninfo::ProducedConnection issued;
  csppostjoin::IssuedRouteServices services;

 private:
  base::Error setUp(const cspidentity::Binding& companion,
                    const base::crypto::Ed25519KeyPair& companionKey, std::uint64_t issuedAtMS) {
    const base::WallTime at = base::WallTime::FromUnixMillis(std::int64_t(issuedAtMS));
    producer = trust.ManufacturerProducerFor(
        trust.ManufacturerBootstrap("qs-companion", issuedAtMS - 1000), companion, issuedAtMS);
    auto created =
        cspvault::Store::Create(dir.path() + "/vault", "correct horse battery staple", at, {});
    if (!created) return created.error();
    vault = *created;
    auto made = cspregistrytrust::Store::NewWithClocks(
        vault, [this] { return base::WallTime::FromUnixMillis(std::int64_t(wallMS.load())); },
        readings_);
    if (!made) return made.error();
    store = *made;
    auto body = cspconnectioninfo::BuildProducerBodyAt(
        producer.Trust, base::Bytes(32, 0x11), base::Bytes(32, 0x22), base::Bytes(200, 0x52), at);
    if (!body) return body.error();
    auto produced = cspconnectioninfo::VerifyProducedEnvelopeAt(
        TrustFactory::SignConnection(companionKey, *body), at, producer.Trust,
        base::Duration(readings_->Now().Nanos()));
    if (!produced) return produced.error();
    issued = std::move(*produced);
    auto installed = store.InstallVerified(issued.Trust);
    if (!installed) return installed.error();
    services = csppostjoin::NewIssuedRouteServices(store, issued.Connection, issued.Trust);
    return {};
  }

  base::Error error_;
};

}  // namespace testkit
