// The Mobile-started product host as its serve loop and workers see it.
//
// mobileProductProcess is the one open Mobile product of a
// `mobile-product-host` run (the sealed process implements it; the loop and
// its workers are tested against fakes of it). MobileProductConnectionGuide
// is one prepared direct offer. mobileProductConnectionEvents is the record
// the command creates for a run and shares between the serve loop, its
// workers and the LAN listener: the connection lifecycle and the three small
// queues through which exit actions and park/resume signals travel.
//
// Concurrency: the process's operations may be called from any task. The
// events record's queues never make a sender wait (a full queue drops the
// item); the lifecycle has its own lock. `mobileOwnerCounted` is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_queue.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace instancelease {
class canonicalInstanceLease;  // instance_lease.h
}  // namespace instancelease

namespace cspsessionhosts {
struct LoginConsentPrompt;        // login_host_types.h
struct MaintenanceConfirmations;  // product_run_config.h
struct ProductRunConfig;          // product_run_config.h
}  // namespace cspsessionhosts

namespace mobilehost {

// One prepared direct offer. Usable when both ConnectionInfo and CopyText are
// set; a failed preparation gives the empty guide.
struct MobileProductConnectionGuide {
  base::Bytes ConnectionInfo;  // the encoded connection information (a private copy)
  std::string CopyText;        // what a controller copies out of band
  cspcompanionrecords::ConnectionInfoPublication prepared;
  base::WallTime authorizedAt;                                // Registry time, whole milliseconds
  base::WallTime expiresAt;                                   // authorizedAt + 8 h
  base::WallTime invitationExpiresAt;                         // authorizedAt + 1 h
  nativepackage::VerifiedProductNativePackage nativePackage;  // for consent prompts

  bool usable() const { return !ConnectionInfo.empty() && !CopyText.empty(); }
};

// What a direct run calls once its route is published, and once the
// controller's login after the Join is established.
using mobileDirectPublishCallback = std::function<base::Error()>;
using mobileDirectConnectedCallback = std::function<base::Error()>;
// The readiness observer of one Mobile-routed login.
using mobileLoginReadinessObserver = std::function<base::Error()>;
// The consents of one direct window: mobileDirectConfirmationFactory.
using mobileDirectConfirmationFactory =
    std::function<base::Result<cspsessionhosts::MaintenanceConfirmations>(
        cspcompanionrecords::MaintenanceInstant authorizedAt,
        cspcompanionrecords::MaintenanceInstant expiresAt)>;
// The consent of one Mobile-routed login: mobileLoginConsent.
using mobileLoginConsent = std::function<std::tuple<bool, base::Error>(
    const base::Context&, const cspsessionhosts::LoginConsentPrompt&)>;

// The operations the serve loop and its workers call, in the interface's
// order.
class mobileProductProcess {
 public:
  virtual ~mobileProductProcess() = default;

  // True when the product abandoned the prepared connection of `guide`.
  virtual bool abandonPreparedDirect(const MobileProductConnectionGuide& guide) = 0;
  // Opens the Mobile-routed Login host unless it is open.
  virtual base::Error activateMobileHost() = 0;
  // Once; later calls return the first result.
  virtual base::Error close() = 0;
  // The held invitation's code and expiry while valid for at least one more
  // second; empty and the zero time otherwise.
  virtual std::pair<std::string, base::WallTime> currentDirectInvitation() = 0;
  // The process clock, whole milliseconds in UTC; the zero time without one.
  virtual base::WallTime currentTime() = 0;
  // The phone owner's authenticated detach control payload (JSON); the
  // product's reply bytes.
  virtual base::Result<std::string> handleDetach(const base::Context& ctx,
                                                 std::string_view payload) = 0;
  virtual bool invalidatePreparedDirectDetach(const base::Context& ctx) = 0;
  virtual bool mobileDetachInProgress() = 0;
  virtual bool mobileDetached() = 0;
  // Stops new LAN connections; open ones finish. Nothing without a listener.
  virtual void parkLAN() = 0;
  virtual base::Result<MobileProductConnectionGuide> prepareDirect(const base::Context& ctx) = 0;
  virtual base::Error publishDirectLocalGuide(const base::Context& ctx,
                                              const MobileProductConnectionGuide& guide,
                                              const cspsessionhosts::ProductRunConfig& run) = 0;
  // No error and no effect unless LAN was started and no listener admits.
  virtual base::Error resumeLAN() = 0;
  virtual void retireDirectLocalGuide() = 0;
  // Closes the Login host (and the Mobile native caller).
  virtual void retireMobileHost() = 0;
  virtual base::Error runDirect(const base::Context& ctx,
                                mobileDirectConfirmationFactory confirmations,
                                mobileDirectPublishCallback publish,
                                mobileDirectConnectedCallback connected,
                                const MobileProductConnectionGuide& guide) = 0;
  // `connection` is a lane stream (an owner stream) or any other connection,
  // which needs `ready`.
  virtual base::Error runMobileLogin(const base::Context& ctx,
                                     std::shared_ptr<cspcarrier::Conn> connection,
                                     mobileLoginConsent consent,
                                     mobileLoginReadinessObserver ready) = 0;
};

// The connection events of one Mobile run.
struct mobileProductConnectionEvents {
  using signal = std::monostate;

  commandbase::developmentProductConsentArms developmentArms;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;  // the Mobile start lifecycle
  // End (1) or park (2) after the last connection, for the serve loop.
  mobilelane::LaneQueue<commandbase::connectionExitAction> actions{1};
  // The serve loop tells the direct invitations worker that the host parked
  // or resumed.
  mobilelane::LaneQueue<signal> suspended{1};
  mobilelane::LaneQueue<signal> resumed{1};
  // The Mobile owner's own connection is counted in the lifecycle.
  std::atomic<bool> mobileOwnerCounted{false};
  std::shared_ptr<mobilelane::stdioMobileProductLane> localUI;  // may be absent

  // Counts the Mobile owner as one authenticated connection.
  base::Error authenticatedMobileOwner() {
    base::Error err = commandbase::lifecycleConnected(lifecycle);
    if (!err) mobileOwnerCounted.store(true);
    return err;
  }
  // Counts one connection; the lifecycle's refusal, e.g. "Companion is closed
  // to new connections".
  base::Error connected() { return commandbase::lifecycleConnected(lifecycle); }
  // Counts one connection and sets `admitted` on success.
  base::Error connectedWithSignal(std::atomic<bool>* admitted) {
    return commandbase::lifecycleConnected(lifecycle, admitted);
  }
  // Counts one connection down; an end or park action is offered on
  // `actions` without waiting. Accounting errors are dropped.
  void disconnected() {
    base::Result<commandbase::connectionExitAction> action =
        commandbase::lifecycleDisconnected(lifecycle);
    if (action && *action != commandbase::connectionExitAction::kNone)
      (void)actions.TryPut(*action);
  }
  // The Mobile owner's own connection ends: counted down exactly once.
  void mobileOwnerEnded() {
    if (mobileOwnerCounted.exchange(false)) disconnected();
  }
};

// Forms for callers that may hold no events record: admission succeeds,
// a disconnect does nothing.
inline base::Error mobileEventsConnected(
    const std::shared_ptr<mobileProductConnectionEvents>& events) {
  return events ? events->connected() : base::Error();
}
inline void mobileEventsDisconnected(const std::shared_ptr<mobileProductConnectionEvents>& events) {
  if (events) events->disconnected();
}

// The checked command configuration a run opens its process with.
struct mobileProductHostConfig {
  std::string root;             // "mobile-product" in the resolved session root
  std::string vaultPassphrase;  // 43 characters of unpadded base64url
  std::string realm;            // trimmed
  std::string displayName;      // trimmed
  std::string sessionID;
  std::array<std::uint8_t, 32> controlEpoch{};
  std::string nativeManifest;
  std::string securityRelay;  // "auto" or "host:port", trimmed
  std::string release;        // the signed Mobile product release
  std::optional<nativesession::localPlatformHost> platformHost;
  instancelease::canonicalInstanceLease* lease = nullptr;  // may be absent
  const commandbase::developmentProductConsentArms* developmentArms = nullptr;
  bool lan = false;
  bool registryTime = false;
  std::string exitPolicy;  // "end", "park" or "wait"; empty: "end"
  std::shared_ptr<mobilelane::MobileProductControlLane> lane;
  std::function<base::WallTime()> clock;  // may be absent
};

// One worker's end, as the serve loop collects it.
struct workerResult {
  std::string kind;  // "direct", "login" or "detach"
  base::Error err;
};

}  // namespace mobilehost
