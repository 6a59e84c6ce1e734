// The installation target transport: the companion's own way to the account
// service's anonymous service grant endpoint. It needs no account and no
// account client. Its account clock takes authenticated time only from the
// registry's public time service, anchored in the packaged registry time
// bootstrap; its device time is fixed at 1970-01-01T00:00:01 UTC, so it never
// falls back to the computer's own clock. Every TLS handshake and every
// request depends on that time: without a sample nothing is sent, and
// certificates are judged at the fixed instant, so every check fails.
//
//   auto target = NewInstallationTargetTransport(timeBootstrap);
//   auto [earliest, latest] = *target->Bounds(ctx);   // date the payload
//   auto envelope = accountnative::EncodeInstallationRequest(ctx, "service-grant", payload,
//                                                            signer.get(), identityKey);
//   auto reply = target->PostServiceGrant(ctx, operationID, *envelope);  // reply->Grant
//
// The transport is shared by all of a package's installation requests and
// holds no mutable state of its own; the account clock lets one time query
// run at a time. Both text forms print "Telvora target service transport
// [redacted]".
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountapi/installation_transport.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"

namespace accountapi {

// The role whose bootstrap the companion's installation may use.
inline constexpr std::string_view kInstallationTargetRole = "qs-companion";
// The device time of the target's account clock: Unix time 1 s.
inline constexpr base::WallTime kInstallationTargetDeviceTime =
    base::WallTime::FromUnixMillis(1000);

// How a target transport reaches the service: the native API origin (the
// built-in one unless a setting says otherwise) and the HTTPS client settings
// (trust, a TLS hook of the caller's, applied before the clock's time and
// check, so that a connection check it installs runs after the time check).
struct installationTargetSettings {
  std::string origin{accountsignin::kStageAPIOrigin};
  accountsignin::HTTPSSettings https;
  base::ContinuousClock* timer = &base::SystemContinuousClock();
};

class InstallationTargetTransport {
 public:
  InstallationTargetTransport() = default;

  // The authenticated time interval. Errors: ErrTimeUnavailable (no
  // transport, no bounds, an earliest bound not after the epoch's first
  // second, latest before earliest, the 30-second limit ended); the clock
  // preparation's error.
  base::Result<accountsignin::accountTimeBounds> Bounds(const base::Context& ctx) const;

  // post of "service-grant" through the inner transport.
  // accountnative::ErrInstallationUnavailable without a transport.
  base::Result<InstallationReply> PostServiceGrant(const base::Context& ctx,
                                                   std::string_view operationID,
                                                   base::ByteView envelope) const;

  std::string String() const { return "Telvora target service transport [redacted]"; }

 private:
  friend base::Result<InstallationTargetTransport> newInstallationTargetTransport(
      std::shared_ptr<accountsignin::accountTimeSource>, installationTargetSettings);
  InstallationTransport transport_;
  std::shared_ptr<accountsignin::accountTimeSource> source_;
  std::shared_ptr<accountsignin::accountClock> clock_;
  base::ContinuousClock* timer_ = &base::SystemContinuousClock();
};
void PrintTo(const InstallationTargetTransport&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const InstallationTargetTransport&);

// The target transport over the public time client of `bootstrap`, with the
// built-in origin and the system's roots. The only error is
// accountnative::ErrInstallationUnavailable: the bootstrap gives no time
// query authority, its role is not "qs-companion", it is account-delegated,
// or the time client cannot be made.
base::Result<InstallationTargetTransport> NewInstallationTargetTransport(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap);
// The same with explicit settings.
base::Result<InstallationTargetTransport> NewInstallationTargetTransport(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    installationTargetSettings settings);

// The transport's assembly over any authenticated time source: the clock
// with the fixed device time, the HTTPS client with the clock's TLS time and
// connection check, wrapped in the account time transport.
// ErrInstallationUnavailable without a source or for an origin that is not
// scheme and host only.
base::Result<InstallationTargetTransport> newInstallationTargetTransport(
    std::shared_ptr<accountsignin::accountTimeSource> source, installationTargetSettings settings);

}  // namespace accountapi
