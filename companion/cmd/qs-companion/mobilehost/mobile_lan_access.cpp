// The Mobile host's LAN listener: started once with the host, parked and
// resumed by the serve loop, stopped by close. Each start draws a fresh
// password, makes a window from what is left of the initial lifetime, a LAN
// native caller of its own, the listener on every interface, the access file
// "lan-access.json" and, best effort, a wormhole invitation whose view goes to
// "lan-wormhole-access.json". Consent is asked locally on standard error;
// the consents, the run configuration and the host start are in
// mobile_lan_start.h.
#include "base/bytes.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_invitation.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_start.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace mobilehost {
namespace {

constexpr auto kLANMinimumWindow = std::chrono::seconds(5);

}  // namespace

base::Result<std::pair<base::WallTime, base::WallTime>>
sealedMobileProductProcess::initialLANGrant() {
  if (!initialLifetime_) return base::Fail(ErrMobileLANLifetime);
  const base::WallTime now = currentTime();
  base::Result<base::Duration> remaining = initialLifetime_->RemainingChecked();
  if (now.IsZero() || !remaining || *remaining <= kLANMinimumWindow) {
    return base::Fail(ErrMobileLANLifetimeExpired);
  }
  base::Result<base::WallTime> end =
      now.Add(std::chrono::duration_cast<std::chrono::milliseconds>(*remaining));
  if (!end) return base::Fail(ErrMobileLANLifetimeExpired);
  return std::pair{now, *end};
}

base::Error sealedMobileProductProcess::startLAN(
    const base::Context& ctx, std::shared_ptr<mobilelane::MobileProductControlLane> lane,
    std::shared_ptr<mobileProductConnectionEvents> events) {
  if (!now_) return ErrMobileLANStart;
  base::Result<cspproductadmission::Admission> admission = bootstrapAdmission();
  if (!admission) return admission.error();
  return startLANWithAdmission(ctx, std::move(lane), kMobileLANPort, std::move(events),
                               std::move(*admission));
}

base::Error sealedMobileProductProcess::startLANWithAdmission(
    const base::Context& ctx, std::shared_ptr<mobilelane::MobileProductControlLane> lane,
    std::uint16_t port, std::shared_ptr<mobileProductConnectionEvents> events,
    cspproductadmission::Admission admission) {
  // 1. Refuse a start without product or lane, on an ended context, or while a listener runs.
  if (!product_ || !lane || ctx.Err() || lan_.host) return ErrMobileLANStart;
  // 2. Draw a fresh password, wiped on return.
  base::Bytes raw(24);
  base::SystemRandom().Fill(raw);
  std::string password = base::ToHex(raw);
  base::Wipe(raw);
  struct wipeOnReturn {
    std::string& text;
    ~wipeOnReturn() { wipeText(text); }
  } passwordGuard{password};
  if (password.size() != 48) return ErrMobileLANPassword;
  // 3. Make the window from what is left of the initial lifetime.
  base::Result<std::pair<base::WallTime, base::WallTime>> window = initialLANGrant();
  if (!window) return window.error();
  const auto [windowStart, windowEnd] = *window;
  // 4. Make the listener's own native caller.
  std::shared_ptr<nativesession::productNativeSessions> caller = newNativeCaller(windowEnd, now_);
  // 5. Give the listener its own cancellation; a failure cancels it and closes the caller.
  base::CancelableContext lanCtx = base::WithCancel(ctx);
  auto fail = [&](base::Error err) {
    lanCtx.cancel();
    (void)caller->Close();
    return err;
  };
  // 6-9. Ask consent, make the run configuration and start the host.
  base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> started =
      startMobileLANHost(*product_, lanCtx.ctx, windowStart, windowEnd, nativePackage_,
                         mediaSignal_, caller, password, port, admission, events);
  if (!started) return fail(started.error());
  std::shared_ptr<cspsessionhosts::DirectLANHost> host = *started;
  // 10, 11. Write the access file with the display address and the password.
  const std::string listenAddress = host->Address();
  const std::string display = mobileLANDisplayAddress(listenAddress);
  std::string file = encodeMobileLANAccess(computerID_, windowEnd, display, password);
  base::Result<std::string> written =
      ownerfile::WriteExclusive(lanAccessPath_, base::AsBytes(file));
  wipeText(file);
  if (!written) {
    host->Close();
    return fail(ErrMobileLANDisplay);
  }
  // 12. Keep the listener and what a resume needs.
  lan_.host = host;
  lan_.caller = caller;
  lan_.cancel = lanCtx.cancel;
  lanParent_ = ctx;
  lanLane_ = std::move(lane);
  lanAdmission_ = std::move(admission);
  lanPort_ = port;
  lanEvents_ = std::move(events);
  lanEnabled_ = true;
  // 13: LAN access works without an invitation.
  startMobileLANInvitation(lanCtx.ctx, computerID_, listenAddress, password, windowEnd, now_,
                           mobileLANWormholeAccessPath(lanAccessPath_), lan_.invitation);
  return {};
}

}  // namespace mobilehost
