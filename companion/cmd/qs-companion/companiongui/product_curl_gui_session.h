// The pinned-curl session of the developer page: one product curl host
// (cspsessionhosts/product_curl_host.h) for a maintenance window of one
// hour, handing out one-time curl descriptors one at a time, each wrapped in
// a complete guide for a fresh agent, and asking the local person before a
// second controller is admitted and before a redeemed descriptor's agent is
// authorised.
//
// At most one guide is on offer and at most one request of each kind is
// pending. A new descriptor is only issued through issue, which the page
// offers while CanIssue holds (after a failed issue, an expiry or a
// decision). Once the host has stopped nothing more is issued; the page
// closes the session (its revoke button) before it starts another.
//
// The guide bytes live in a wiping buffer and are overwritten on every path
// that drops them: a refused or failed completion, a redemption, an expiry,
// the host's stop and Close.
//
// Tasks: the host watcher; at most one issue task; one expiry task per
// accepted guide (its timer callback only wakes it), each ending at its
// redeem-by time or at the session's end; the host's request tasks calling
// the consent callbacks; the page's handlers calling issue, the submits,
// View and Close. The session's lock guards texts, guide, flags and pending
// requests; nothing waits while holding it, and decisions go onto queues of
// one place without waiting. Lock order: the page's lock before this one.
// Close cancels the session's context first, so the expiry tasks end at
// once, then closes the host and waits for it and for every task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_sessions.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "companion/cspsessionhosts/product_curl_publication.h"

namespace companiongui {

inline const base::FixedError ErrCurlGUIListener{"GUI Curl listener unavailable"};
inline const base::FixedError ErrCurlRouteSelection{"Curl route selection rejected"};
inline const base::FixedError ErrCurlGUILANAddress{"A routable numeric LAN address is required"};
inline const base::FixedError ErrCurlGUIRelayAddress{"A Relay host and port are required"};
inline const base::FixedError ErrCurlDecisionBinding{"local Curl decision binding unavailable"};
inline const base::FixedError ErrCurlApprovalUnavailable{"local Curl approval unavailable"};
inline const base::FixedError ErrCurlCooperativeBinding{
    "second-controller decision binding unavailable"};
inline const base::FixedError ErrCurlCooperativeUnavailable{
    "second-controller approval unavailable"};

// The status texts.
inline constexpr std::string_view kCurlStarting = "Starting pinned Curl routes";
inline constexpr std::string_view kCurlPreparing = "Preparing a one-time Curl connection";
inline constexpr std::string_view kCurlNotIssued = "Curl connection was not issued";
inline constexpr std::string_view kCurlWaiting = "Waiting for Curl redemption and local approval";
inline constexpr std::string_view kCurlExpired =
    "The unredeemed Curl connection expired; prepare another agent";
inline constexpr std::string_view kCurlApprovalRequired =
    "Local approval required for the Curl agent";
inline constexpr std::string_view kCurlAuthorized =
    "Curl agent authorized; the session remains available for follow-up calls";
inline constexpr std::string_view kCurlDenied =
    "Curl request denied; existing sessions remain active";
inline constexpr std::string_view kCurlCooperativeRequired = "Second-controller approval required";
inline constexpr std::string_view kCurlCooperativeAllowed = "Second Curl connection prepared";
inline constexpr std::string_view kCurlCooperativeDenied =
    "Second controller denied; existing sessions remain active";
inline constexpr std::string_view kCurlStopped =
    "Pinned Curl routes stopped; revoke this card before restarting";

// The start check, also run by the page before it starts a session: the
// route mode exactly "lan", "relay" or "auto"; outside "relay" a numeric LAN
// address (surrounding white space aside) that is neither unspecified,
// loopback nor multicast; outside "lan" a relay address of host and port.
base::Error validateProductCurlStart(std::string_view routeMode, std::string_view relayAddress,
                                     std::string_view lanAddress);

// The product curl host as the session uses it.
class productCurlHostPort {
 public:
  virtual ~productCurlHostPort() = default;
  virtual base::Result<cspsessionhosts::ProductCurlPublication> Issue(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
  // Blocks until the host has closed; its joined error.
  virtual base::Error Wait() = 0;
};

// What a session is started over; startGUIProductCurlSession fills it from
// the running companion.
struct productCurlSessionPorts {
  // Verifies the packaged runtime against the manifest and the built-in
  // digest; empty: no valid built-in digest ("GUI Curl listener unavailable").
  std::function<base::Error()> verify;
  // The package's maintenance time; a failure reads as no time.
  std::function<base::Result<base::WallTime>()> maintenanceTime;
  const cspsessionhosts::ProductConsentBuilders* builders = nullptr;
  // The native caller of one curl application: its expiry, its capabilities
  // (sorted) and its clock.
  std::function<cspsessionhosts::ProductCurlCallerBuild(base::WallTime expiry,
                                                        std::vector<std::string> capabilities,
                                                        cspsessionhosts::ProductCurlClock now)>
      nativeCaller;
  // Starts the host for the configuration under the session's context.
  std::function<base::Result<std::shared_ptr<productCurlHostPort>>(
      const base::Context& ctx, cspsessionhosts::ProductCurlConfig config)>
      startHost;
  // The fresh agent's complete guide for a publication.
  std::function<base::Result<base::SecretBytes>(const cspsessionhosts::ProductCurlPublication&)>
      guide;
  // The expiry tasks' timers (the shared timer service when null).
  base::TimerService* timers = nullptr;
  // The decision tokens are drawn from it (the system source when null).
  base::Random* random = nullptr;
  // Told, without the session's lock, after the view may have changed (the
  // page's status refresh).
  std::function<void()> changed;
};

struct productCurlStartRequest {
  std::string RouteMode, RelayAddress, LANPublicHost;
};

class productCurlGUISession;

// Starts a session over `ports` (see the algorithm in the file): checks,
// the window from the maintenance time (to whole milliseconds, one hour),
// the host configuration (LAN listen "0.0.0.0:0"), the host, its watcher and
// the first issue. Errors: ErrCurlGUIListener, the validation's, the
// verification's, the maintenance time's, the configuration's and the
// host's; nothing is left running.
base::Result<std::shared_ptr<productCurlGUISession>> startGUIProductCurlSessionWith(
    productCurlSessionPorts ports, productCurlStartRequest request);

// The page's start for the running companion: its package's curl ports, the
// runtime manifest and the lazy native caller of the package.
base::Result<std::shared_ptr<guiProductCurlSession>> startGUIProductCurlSession(
    const guiModeStart& start);

class productCurlGUISession final : public guiProductCurlSession,
                                    public std::enable_shared_from_this<productCurlGUISession> {
 public:
  ~productCurlGUISession() override;

  guiProductCurlView View() const override;
  bool issue() override;
  bool submitConsent(std::string_view token, bool allow) override;
  bool submitCooperative(std::string_view token, bool allow, bool acknowledged) override;
  base::Error WaitClosed(const base::Context& ctx) override { return hostClosed_.Wait(ctx); }
  base::Error Close() override;

  // What the host asks (handed to it in the configuration).
  base::Result<bool> confirmConsent(const base::Context& ctx,
                                    const cspsessionhosts::ProductCurlConsentPrompt& prompt);
  base::Result<bool> confirmCooperative(const base::Context& ctx,
                                        const cspsessionhosts::CooperativeAdmissionPrompt& prompt);

 private:
  friend base::Result<std::shared_ptr<productCurlGUISession>> startGUIProductCurlSessionWith(
      productCurlSessionPorts, productCurlStartRequest);
  struct decision {
    bool allow = false;
    bool cooperative = false;
  };
  struct consentRequest {
    cspsessionhosts::ProductCurlConsentPrompt prompt;
    std::string token;
    base::OneSlot<decision> decided;
  };
  struct cooperativeRequest {
    cspsessionhosts::CooperativeAdmissionPrompt prompt;
    std::string token;
    base::OneSlot<decision> decided;
  };

  productCurlGUISession() = default;
  void runIssue();
  bool completeIssue(base::SecretBytes guide, const base::Error& err,
                     const cspsessionhosts::ProductCurlPublication* publication);
  void clearPublicationAt(std::string attachment, std::uint64_t redeemByMS);
  void watchHost();
  void dropGuideLocked();
  bool canIssueLocked() const;
  base::WallTime now() const;
  void changed() const;
  // Waits for the page's answer in `decided` until it comes or the call's or
  // the session's context ends; `withdrawLocked` then takes the request off
  // the page (under the lock).
  base::Result<decision> awaitDecision(const base::Context& ctx, base::OneSlot<decision>& decided,
                                       const std::function<void()>& withdrawLocked);

  productCurlSessionPorts ports_;
  productCurlStartRequest request_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<productCurlHostPort> host_;
  base::WaitGroup wg_;
  base::WallTime expiresAt_;
  base::Signal hostClosed_;

  mutable std::mutex mu_;
  base::SecretBytes copyText_;                                // under mu_
  std::string publication_;                                   // under mu_
  std::string status_, err_;                                  // under mu_
  bool issuing_ = false, closing_ = false, stopped_ = false;  // under mu_
  std::shared_ptr<consentRequest> consent_;                   // under mu_
  std::shared_ptr<cooperativeRequest> cooperative_;           // under mu_

  std::once_flag closeOnce_;
  base::Error closeErr_;
};

}  // namespace companiongui
