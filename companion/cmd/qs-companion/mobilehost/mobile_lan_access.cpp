// The Mobile host's LAN listener: started once with the host, parked and
// resumed by the serve loop, stopped by close. Each start draws a fresh
// password, makes a window from what is left of the initial lifetime, a LAN
// native caller of its own, the listener on every interface, the access file
// "lan-access.json" and, best effort, a wormhole invitation whose view goes to
// "lan-wormhole-access.json". Consent is asked locally on standard error.
#include <thread>

#include "base/bytes.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_consents.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_invitation.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productlan/lan_errors.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace mobilehost {
namespace {

constexpr auto kLANMinimumWindow = std::chrono::seconds(5);

cspcompanionrecords::MaintenanceInstant instantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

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
  // 6. Ask join and login consent locally within the window.
  cspsessionhosts::LocalJoinConsent join =
      mobileLANJoinConsent(windowStart, windowEnd, nativePackage_);
  cspsessionhosts::LocalLoginConsent login =
      mobileLANLoginConsent(lanCtx.ctx, windowStart, windowEnd, nativePackage_);
  // 7. Make the product run configuration with its receipt directory.
  std::vector<cspapplication::MediaSignalHandler> media;
  if (mediaSignal_) media.push_back(mediaSignal_);
  base::Result<cspsessionhosts::ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfig(instantOf(windowStart), instantOf(windowEnd),
                                                      std::move(join), std::move(login), caller,
                                                      std::move(media));
  if (!run) return fail(run.error());
  base::Result<cspsessionhosts::ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) return fail(withReceipts.error());
  // 8. Start the direct LAN host on every interface.
  cspsessionhosts::DirectLANConfig config;
  // Every IPv4 interface (the listener's IPv6 sockets are IPv6-only).
  config.Host = "0.0.0.0";
  config.Port = port;
  config.TemporaryPassword.assign(password.begin(), password.end());
  config.Admission = std::make_shared<const cspproductadmission::Admission>(admission);
  config.Run = std::move(*withReceipts);
  config.OnAuthenticated = [events] { return mobileEventsConnected(events); };
  config.OnDisconnected = [events] { mobileEventsDisconnected(events); };
  base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> started =
      product_->StartDirectLAN(lanCtx.ctx, config);
  base::Wipe(config.TemporaryPassword);
  if (!started) return fail(started.error());
  std::shared_ptr<cspsessionhosts::DirectLANHost> host = *started;
  // 9: the reports are dropped; the task ends when the host closes.
  if (cspcompanionrecords::ProtocolHostErrors* errors = host->Errors()) {
    std::thread([host, errors] {
      productlan::reportProductLANErrors(*errors, [](const base::Error& err) {
        commandbase::productE2ENativeCallDiagnostic(err);
      });
    }).detach();
  }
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
