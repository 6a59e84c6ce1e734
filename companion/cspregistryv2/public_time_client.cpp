// The public time client's construction over the packaged authority alone
// (its readings are public_time_readings.cpp's).
#include "companion/cspregistryv2/public_time_client.h"

#include "base/random.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspregistryv2/client_trust.h"

namespace cspregistryv2 {
namespace {

// The client trust of a public time client: the packaged authority alone.
class packagedTimeTrust : public clientTrust {
 public:
  explicit packagedTimeTrust(cspconnectioninfo::VerifiedRegistryBootstrapTrust verified)
      : verified_(std::move(verified)) {}

  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime now) const override {
    if (verified_.RequireCurrentAt(now)) return base::Fail(ErrTimeAuthorityUnavailable);
    return std::optional(verified_.RegistryBundle());
  }
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime now) const override {
    auto loaded = Load(now);
    if (!loaded || !sameRegistryBundle(**loaded, bundle)) return ErrTimeAuthorityChanged;
    return {};
  }

 private:
  const cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
};

}  // namespace

base::Result<std::shared_ptr<PublicTimeClient>> newPublicTimeClient(
    cspconnectioninfo::VerifiedRegistryBootstrapTrust authority, base::WallTime anchor,
    std::shared_ptr<continuous::Clock> continuousClock) {
  // Kept as designed: the first time query checks certificates at the
  // packaged anchor time, the only time known before the registry's own.
  std::function<base::WallTime()> wall = [anchor] { return anchor; };
  if (anchor.IsZero() || authority.RequireCurrentAt(anchor))
    return base::Fail(ErrTimeAuthorityUnavailable);
  if (!continuousClock) {
    auto system = continuous::NewSystemClock();
    if (!system) return base::Fail(system.error());
    continuousClock = *system;
  }
  const cspconnectioninfo::FixedServiceEndpoint endpoint = authority.RegistryEndpoint();
  auto dialer = newBootstrapEndpointDialer(endpoint);
  if (!dialer) return base::Fail(dialer.error());

  ClientParts parts;
  parts.trust = std::make_shared<packagedTimeTrust>(authority);
  parts.dial = [d = *dialer](const base::Context& ctx, const CheckFunc& check) {
    return d->DialContext(ctx, check);
  };
  parts.transport = RegistryTransport::ForEndpoint(endpoint);
  parts.random = &base::SystemRandom();
  parts.wallClock = wall;
  parts.continuous = std::move(continuousClock);
  if (!parts.trust || !parts.dial || !parts.random || !parts.wallClock || !parts.continuous)
    return base::Fail(ErrClientConfiguration);

  std::shared_ptr<PublicTimeClient> out(new PublicTimeClient());
  out->client_ = Client::New(std::move(parts));
  out->verified_ = std::move(authority);
  (*dialer)->SetTLSNow([weak = std::weak_ptr<PublicTimeClient>(out)] {
    auto self = weak.lock();
    return self ? self->timeQueryTLSNow() : base::WallTime();
  });
  return out;
}

base::Result<std::shared_ptr<PublicTimeClient>> NewPublicTimeClientFromBootstrap(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    std::shared_ptr<continuous::Clock> continuousClock) {
  auto authority = bootstrap.TimeQueryAuthority();
  if (!authority) return base::Fail(authority.error());
  return newPublicTimeClient(std::move(authority->Authority), authority->Anchor,
                             std::move(continuousClock));
}

}  // namespace cspregistryv2
