#include "companion/accountapi/installation_target.h"

#include "companion/accountnative/errors.h"
#include "companion/accountsignin/registry_time_source.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace accountapi {

void PrintTo(const InstallationTargetTransport& t, std::ostream* os) { *os << t.String(); }
std::ostream& operator<<(std::ostream& os, const InstallationTargetTransport& t) {
  return os << t.String();
}

base::Result<accountsignin::accountTimeBounds> InstallationTargetTransport::Bounds(
    const base::Context& ctx) const {
  if (!transport_.present() || !clock_ || !source_ || !timer_)
    return base::Fail(ErrTimeUnavailable);
  auto [limited, stop] = base::WithTimeout(ctx, kNativeRequestTimeLimit, *timer_);
  struct stopper {
    base::CancelFunc fn;
    ~stopper() { fn(); }
  } stopOnExit{stop};
  if (base::Error err = accountsignin::prepareAccountTime(clock_.get(), limited))
    return base::Fail(err);
  auto bounds = source_->Bounds();
  if (!bounds) return base::Fail(ErrTimeUnavailable);
  auto earliest = bounds->lower.UnixMillis();
  if (!earliest || *earliest / 1000 <= 0 || bounds->upper.IsZero() ||
      bounds->upper < bounds->lower || limited.Done())
    return base::Fail(ErrTimeUnavailable);
  return *bounds;
}

base::Result<InstallationReply> InstallationTargetTransport::PostServiceGrant(
    const base::Context& ctx, std::string_view operationID, base::ByteView envelope) const {
  if (!transport_.present()) return base::Fail(accountnative::ErrInstallationUnavailable);
  return transport_.post(ctx, "service-grant", operationID, envelope);
}

base::Result<InstallationTargetTransport> newInstallationTargetTransport(
    std::shared_ptr<accountsignin::accountTimeSource> source, installationTargetSettings settings) {
  if (!source || !settings.timer || !apiOriginValid(settings.origin) ||
      settings.origin.find_first_of("?#") != std::string::npos)
    return base::Fail(accountnative::ErrInstallationUnavailable);
  auto clock = std::make_shared<accountsignin::accountClock>(
      source, [] { return kInstallationTargetDeviceTime; });
  // The clock's sample, or the zero time: the fixed device time never reaches
  // a certificate check or a send.
  std::weak_ptr<accountsignin::accountClock> weak = clock;
  accountsignin::WallTimeFunc sampled = [weak] {
    auto c = weak.lock();
    if (!c) return base::WallTime();
    auto [t, ok] = c->sample();
    return ok ? t : base::WallTime();
  };
  accountsignin::HTTPSSettings https = std::move(settings.https);
  https.timeout = kNativeRequestTimeLimit;
  https.configureTLS = [previous = std::move(https.configureTLS),
                        sampled](cspcarrier::TLSClientConfig& config) {
    if (previous) previous(config);
    accountsignin::applyAccountTLSTime(config, sampled);
  };
  auto http = std::make_shared<accountsignin::accountTimeTransport>(
      std::make_shared<accountsignin::HTTPSTransport>(std::move(https)), sampled);

  InstallationTargetTransport t;
  t.transport_ = InstallationTransport(
      anonymousEndpoint{std::move(settings.origin), std::move(http), clock, settings.timer});
  t.source_ = std::move(source);
  t.clock_ = std::move(clock);
  t.timer_ = settings.timer;
  return t;
}

base::Result<InstallationTargetTransport> NewInstallationTargetTransport(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    installationTargetSettings settings) {
  auto authority = bootstrap.TimeQueryAuthority();
  if (!authority || authority->Authority.ProductRole() != kInstallationTargetRole ||
      authority->Authority.DelegationContext())
    return base::Fail(accountnative::ErrInstallationUnavailable);
  auto time = cspregistryv2::NewPublicTimeClientFromBootstrap(bootstrap);
  if (!time) return base::Fail(accountnative::ErrInstallationUnavailable);
  return newInstallationTargetTransport(
      std::make_shared<accountsignin::registryTimeSource>(std::move(*time)), std::move(settings));
}

base::Result<InstallationTargetTransport> NewInstallationTargetTransport(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap) {
  return NewInstallationTargetTransport(bootstrap, installationTargetSettings{});
}

}  // namespace accountapi
