#include "companion/cspregistryv2/authenticated_client.h"

#include "base/random.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_authority_record.h"
#include "companion/cspregistryv2/client_trust.h"
#include "mediaworker/continuous/clock.h"

namespace cspregistryv2 {
namespace {

namespace cci = cspconnectioninfo;
using StorePtr = std::shared_ptr<const cspregistrytrust::Store>;

// The client's continuous clock as the freshness checks read it. A failed
// reading becomes a negative one, which every freshness check refuses.
class clientContinuousClock final : public base::ContinuousClock {
 public:
  explicit clientContinuousClock(std::shared_ptr<continuous::Clock> clock)
      : clock_(std::move(clock)) {}
  base::ContinuousTime Now() const override {
    auto reading = clock_->Now();
    return base::ContinuousTime::FromNanos(reading ? *reading : -1);
  }
  base::TimerService& Timers() override { return clock_->Timers(); }

 private:
  std::shared_ptr<continuous::Clock> clock_;
};

std::function<base::WallTime()> storeTimeNow(const StorePtr& store) {
  return [store] { return store->TimeNow(); };
}

// The system continuous clock and one reading of it, which must not be negative.
std::shared_ptr<continuous::Clock> systemClockWithReading() {
  auto clock = continuous::NewSystemClock();
  if (!clock) return nullptr;
  auto reading = (*clock)->Now();
  if (!reading || *reading < 0) return nullptr;
  return *clock;
}

// Steps common to both builders once the authority is complete: the dialer of
// the registry endpoint copy, its TLS clock, and the client.
base::Result<std::shared_ptr<Client>> assemble(
    const StorePtr& store, std::shared_ptr<const clientTrust> trust,
    std::shared_ptr<continuous::Clock> clock,
    std::shared_ptr<const clientAuthorityRecord> authority, AddressAdmission allows,
    const cci::FixedServiceEndpoint& endpoint, const base::Error& unavailable) {
  auto dialer = fixedRegistryEndpointDialer::New(std::move(allows), SystemRegistryResolver(),
                                                 SystemRegistryDialer(), endpoint);
  if (!dialer) return base::Fail(unavailable);
  (*dialer)->SetTLSNow(storeTimeNow(store));
  std::shared_ptr<const fixedRegistryEndpointDialer> fixed = *dialer;

  ClientParts parts;
  parts.trust = std::move(trust);
  parts.dial = [fixed](const base::Context& ctx, const DialCheck& check) {
    return fixed->DialContext(ctx, check);
  };
  parts.mediaDial = [fixed](const base::Context& ctx, const DialCheck& check) {
    return fixed->DialMediaContext(ctx, check);
  };
  parts.transport = RegistryTransport::ForEndpoint(fixed->endpoint());
  parts.random = &base::SystemRandom();
  parts.wallClock = storeTimeNow(store);
  parts.requestClock = [store] { return store->RequestTime(); };
  parts.continuous = std::move(clock);
  parts.authority = std::move(authority);
  if (!parts.trust || !parts.dial || !parts.random || !parts.wallClock || !parts.continuous)
    return base::Fail(ErrClientConfigurationRejected);
  return Client::New(std::move(parts));
}

}  // namespace

base::Result<std::shared_ptr<Client>> newAuthenticatedClient(
    StorePtr store, const cci::VerifiedConnection* connection, const cci::VerifiedTrust& verified) {
  const base::Error& fail = ErrAuthenticatedClientUnavailable;
  // The one copy that the trust context, the authority's callbacks and the
  // address check all use.
  auto trust = std::make_shared<const verifiedClientTrust>(store, verified);
  if (!store) return base::Fail(fail);
  auto clock = systemClockWithReading();
  if (!clock) return base::Fail(fail);
  const base::WallTime now = store->TimeNow();
  auto freshClock = std::make_shared<clientContinuousClock>(clock);
  if (trust->verified().RequireFreshContextSample(storeTimeNow(store), freshClock.get()))
    return base::Fail(fail);
  auto authority = newAuthenticatedClientAuthority(now, trust->verified());
  if (!authority) return base::Fail(fail);
  if (store->RequireCurrentPreparedVerified(trust->prepared())) return base::Fail(fail);

  clientAuthorityRecord& a = **authority;
  a.requireCurrentFn = [trust](base::WallTime) {
    return trust->store()->RequireCurrentPreparedVerified(trust->prepared());
  };
  a.requireFreshFn = [trust, freshClock](base::WallTime, std::int64_t) {
    return trust->verified().RequireFreshContextSample(storeTimeNow(trust->store()),
                                                       freshClock.get());
  };
  a.runRelayAttemptFn = [trust](const base::Context& ctx,
                                const authenticatedClientAuthority::RelayAttemptStep& step) {
    return trust->store()->WithCurrentPreparedVerifiedBoundedAttempt(
        ctx, trust->prepared(), [&step](base::WallTime) { return step(); });
  };
  a.setVerifiedTrust(trust->verified());
  if (connection) a.setVerifiedConnection(*connection);

  AddressAdmission allows = [trust](const cci::IPAddress& address) {
    return trust->verified().AllowsRegistryResolvedAddress(address);
  };
  return assemble(store, trust, std::move(clock), std::move(*authority), std::move(allows),
                  trust->verified().RegistryEndpoint(), fail);
}

base::Result<std::shared_ptr<Client>> NewAuthenticatedClient(StorePtr store,
                                                             const cci::VerifiedTrust& verified) {
  return newAuthenticatedClient(std::move(store), nullptr, verified);
}

base::Result<std::shared_ptr<Client>> NewAuthenticatedConnectionClient(
    const cci::VerifiedConnection& connection, StorePtr store, const cci::VerifiedTrust& verified) {
  const base::Error& fail = ErrAuthenticatedConnectionClientUnavailable;
  auto clock = continuous::NewSystemClock();
  if (!clock || !store) return base::Fail(fail);
  // Both clocks are read under the connection's freshness lock, so a check
  // of the same connection running at once is never judged out of order.
  const cci::FreshContext::ReadingSampler sample = [&]() -> base::Result<cci::FreshReading> {
    const base::WallTime now = store->TimeNow();
    auto reading = (*clock)->Now();
    if (now.IsZero() || !reading || *reading < 0) return base::Fail(fail);
    return cci::FreshReading{now, base::Duration(*reading)};
  };
  const std::string role = verified.ProductRole();
  if (role == "qs-companion") {
    if (!connection.IssuanceSnapshotSampled(verified, sample)) return base::Fail(fail);
  } else if (role == "qs-link" || role == "qs-mobile" || role == "qs-desktop") {
    if (!connection.RouteVerificationSnapshotSampled(verified, sample)) return base::Fail(fail);
  } else {
    return base::Fail(fail);
  }
  if (store->RequireCurrentVerified(verified)) return base::Fail(fail);
  return newAuthenticatedClient(std::move(store), &connection, verified);
}

base::Result<std::shared_ptr<Client>> NewAuthenticatedProducerClient(
    StorePtr store, const cci::VerifiedProducerTrust& verified) {
  const base::Error& fail = ErrAuthenticatedProducerClientUnavailable;
  auto trust = std::make_shared<const verifiedProducerClientTrust>(store, verified);
  if (!store || trust->verified().ProductRole() != "qs-companion") return base::Fail(fail);
  auto clock = systemClockWithReading();
  if (!clock) return base::Fail(fail);
  const base::WallTime now = store->TimeNow();
  if (trust->verified().RequireCurrentAt(now) || trust->requireStoreCurrent())
    return base::Fail(fail);
  auto authority = newAuthenticatedProducerClientAuthority(now, trust->verified());
  if (!authority) return base::Fail(fail);

  clientAuthorityRecord& a = **authority;
  a.requireCurrentFn = [trust](base::WallTime t) -> base::Error {
    if (trust->verified().RequireCurrentAt(t)) return ErrProducerAuthorityUnavailable;
    return trust->requireStoreCurrent();
  };
  a.requireFreshFn = [trust](base::WallTime t, std::int64_t reading) -> base::Error {
    if (reading < 0 || trust->verified().RequireCurrentAt(t))
      return ErrProducerAuthorityUnavailable;
    return trust->requireStoreCurrent();
  };

  auto endpoint =
      std::make_shared<const cci::FixedServiceEndpoint>(trust->verified().RegistryEndpoint());
  AddressAdmission allows = [endpoint](const cci::IPAddress& address) {
    return endpoint->allowsResolvedAddress(address);
  };
  return assemble(store, trust, std::move(clock), std::move(*authority), std::move(allows),
                  *endpoint, fail);
}

}  // namespace cspregistryv2
