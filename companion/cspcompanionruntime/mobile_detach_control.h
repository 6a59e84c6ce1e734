// The phone owner's control protocol inside the phone-owned product: the
// detach control (prepare, confirm and follow a detach of the phone
// controller, ask for a media handover) and the owner messages of a
// maintenance continuation. The strict reader of the phone's messages, the clean-up
// adapter and the continuation store's source claimant have headers of their
// own (mobile_control_decoding.h, mobile_cleanup_adapter.h,
// mobile_source_claimant.h).
//
// Every owner control message shares one sequence space and one replay
// cache: the exact bytes of one of the last 8 answered messages get the very
// same answer bytes again, other bytes under a used sequence are a
// substitution, and a sequence at or below the highest one taken that is no
// longer stored is stale. An error leaves the sequence unused; any answer,
// also one with "ok" false, uses it up.
//
// States of the control (all under `mu`):
//   idle              no detach pending, lastCode empty
//   detaching         detachPending: one detach worker runs
//   failed            no detach pending, lastCode set (the next accepted
//                     confirm clears it)
//   deciding          mediaPending: a media decision runs with mu released;
//                     the same message waits for its answer, every other
//                     owner message is refused
// The gate itself belongs to the supervisor and is only read.
//
// Locks: `mu` is taken before the supervisor's lock (the gate snapshot and
// PrepareMobileDetach run under it) and before the continuation store's
// lock (prepare runs under it). The detach worker calls DetachMobile with
// `mu` released and takes it only to record the outcome. No timer callback
// waits: invalidation polls on the caller's task.
//
//   mobileCompanionDetachControl control(config);
//   auto answer = control.handleOwnerControl(ctx, message, consent);
//   control.closeAndWait();   // the product's Close
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcompanionrecords/mobile_companion_control.h"
#include "companion/cspcompanionruntime/mobile_control_decoding.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/local_media_handover.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"
#include "companion/cspwire/json.h"

namespace cspcompanionruntime {

class Runtime;

#define QS_MOBILE_CONTROL_ERROR(name, text) \
  inline const base::FixedError name { text }
// The detach control.
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachControlMessage,
                        "Mobile Companion detach control message rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachControlBinding,
                        "Mobile Companion detach control binding rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileMediaDecisionPending,
                        "Mobile handover media decision already pending");
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachSubstitution,
                        "Mobile Companion detach sequence substitution rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachStale, "stale Mobile Companion detach sequence rejected");
// The clean-up adapter.
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachCleanup, "Mobile Companion detach cleanup rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachCleanupAuthority,
                        "Mobile Companion detach cleanup authority rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachCleanupResponse,
                        "Mobile Companion detach cleanup response rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileDetachCleanupBinding,
                        "Mobile Companion detach cleanup binding rejected");
QS_MOBILE_CONTROL_ERROR(ErrMobileReturnProductControl,
                        "Mobile Companion return product control unavailable");
#undef QS_MOBILE_CONTROL_ERROR

// Stored answers and listed confirmation references.
inline constexpr std::size_t kMobileControlReplays = 8;
inline constexpr std::size_t kMobileConfirmationReferences = 8;
// The media decision's time limit, milliseconds.
inline constexpr std::int64_t kMaxMobileMediaDecisionMS = 100000;
// How often an invalidation looks again while a detach runs.
inline constexpr base::Duration kMobileInvalidationPoll = std::chrono::milliseconds(10);
// The idempotency key's label.
inline constexpr std::string_view kMobileDetachCleanupLabel = "DA Roroza detach cleanup v1";

// Outcome codes of the detach control.
inline constexpr std::string_view kMobileDetachPending = "MOBILE_DETACH_PENDING";
inline constexpr std::string_view kMobileDetachPrepareRejected = "MOBILE_DETACH_PREPARE_REJECTED";
inline constexpr std::string_view kMobileDetachConfirmationUnavailable =
    "MOBILE_DETACH_CONFIRMATION_UNAVAILABLE";
inline constexpr std::string_view kMobileDetachConfirmationRejected =
    "MOBILE_DETACH_CONFIRMATION_REJECTED";
inline constexpr std::string_view kMobileDetachAccepted = "MOBILE_DETACH_ACCEPTED";
inline constexpr std::string_view kMobileDetachCleanupPending = "MOBILE_DETACH_CLEANUP_PENDING";
inline constexpr std::string_view kMobileDetachOutcomeUnknown = "MOBILE_DETACH_OUTCOME_UNKNOWN";
inline constexpr std::string_view kMobileDetachCancelled = "MOBILE_DETACH_CANCELLED";
inline constexpr std::string_view kMobileDetachRejected = "MOBILE_DETACH_REJECTED";

// "mobile_detach_control_v1", members in this order.
struct mobileCompanionDetachControlRequest {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t Sequence = 0;
  std::string Action;
  std::string ConfirmationRef;
  std::string DirectSessionID;
  std::string OwnerStreamID;
  std::int64_t DecisionTimeoutMS = 0;

  static constexpr auto JSONFields() {
    using R = mobileCompanionDetachControlRequest;
    return cspwire::JSONMembers(
        cspwire::JSONMember<&R::Version>("version"), cspwire::JSONMember<&R::Type>("type"),
        cspwire::JSONMember<&R::SessionID>("session_id"),
        cspwire::JSONMember<&R::ControlEpoch>("control_epoch"),
        cspwire::JSONMember<&R::Sequence>("sequence"), cspwire::JSONMember<&R::Action>("action"),
        cspwire::JSONMember<&R::ConfirmationRef>("confirmation_ref"),
        cspwire::JSONMember<&R::DirectSessionID>("direct_session_id"),
        cspwire::JSONMember<&R::OwnerStreamID>("owner_stream_id"),
        cspwire::JSONMember<&R::DecisionTimeoutMS>("decision_timeout_ms"));
  }
};

// "mobile_detach_control_result_v1", written member by member in this order;
// the optional texts are left out when empty, "local_access" when absent.
struct mobileCompanionDetachControlResponse {
  std::int64_t Version = 1;
  std::string Type = "mobile_detach_control_result_v1";
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t Sequence = 0;
  std::string Action;
  bool Ok = false;
  std::string State;
  bool Committed = false;
  std::uint64_t GateGeneration = 0;
  std::string ConfirmationRef;
  std::string Code;
  std::string DirectSessionID;
  std::optional<csplocalaccess::Session> LocalAccess;

  std::string JSON() const;
};

// "mobile_detach_cleanup_v1", written in this order.
struct mobileCompanionDetachCleanupRequest {
  std::int64_t Version = 1;
  std::string Type = "mobile_detach_cleanup_v1";
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t CleanupVersion = 1;
  std::string DetachAttempt;
  std::string TargetDigest;
  std::string Step;
  std::string IdempotencyKey;

  std::string JSON() const;
};

// "mobile_detach_cleanup_result_v1", read strictly.
struct mobileCompanionDetachCleanupResponse {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t CleanupVersion = 0;
  std::string DetachAttempt;
  std::string TargetDigest;
  std::string Step;
  std::string IdempotencyKey;
  bool Applied = false;

  static constexpr auto JSONFields() {
    using R = mobileCompanionDetachCleanupResponse;
    return cspwire::JSONMembers(cspwire::JSONMember<&R::Version>("version"),
                                cspwire::JSONMember<&R::Type>("type"),
                                cspwire::JSONMember<&R::SessionID>("session_id"),
                                cspwire::JSONMember<&R::ControlEpoch>("control_epoch"),
                                cspwire::JSONMember<&R::CleanupVersion>("cleanup_version"),
                                cspwire::JSONMember<&R::DetachAttempt>("detach_attempt"),
                                cspwire::JSONMember<&R::TargetDigest>("target_digest"),
                                cspwire::JSONMember<&R::Step>("step"),
                                cspwire::JSONMember<&R::IdempotencyKey>("idempotency_key"),
                                cspwire::JSONMember<&R::Applied>("applied"));
  }
};

// The gate as the detach control reads it.
struct mobileDetachGateSnapshot {
  attachsupervisor::MobileGateState State = attachsupervisor::MobileGateState::kDetached;
  std::uint64_t Generation = 0;
  bool Committed = false;  // COMMITTED_CLEANUP_PENDING or DETACHED
};

class mobileCompanionDetachControl;

// The media handover, entered at the "handover_media" step with `lock`
// holding the control's mu; it stores its own answer (storeReplayLocked)
// and may return with `lock` released. The caller touches no state after it.
using mobileHandoverMediaHandler = std::function<base::Result<std::string>(
    mobileCompanionDetachControl& control, std::unique_lock<std::mutex>& lock,
    const base::Context& ctx, const mobileCompanionDetachControlRequest& request,
    const cspsessionhosts::maintenanceDigest& digest,
    const cspsessionhosts::LocalHandoverMediaConsent& consent)>;

struct mobileCompanionDetachControlConfig {
  std::shared_ptr<Runtime> runtime;  // may be null: gate DETACHED, every prepare refused
  std::string sessionID;
  std::string controlEpoch;     // unpadded base64url of the 32-byte epoch
  base::Context workerContext;  // the product's operation context
  base::CancelFunc workerCancel;
  // The companion's identity binding (private key material wiped at once).
  std::function<base::Result<cspidentity::Binding>()> continuationTarget;
  // The package's maintenance publication of a connection-information digest.
  std::function<base::Result<cspsessionhosts::maintenancePublicationBinding>(
      const cspsessionhosts::maintenanceDigest&)>
      continuationPublication;
  // Without one a "handover_media" request is answered HANDOVER_MEDIA_UNAVAILABLE.
  mobileHandoverMediaHandler handoverMedia;
  base::Random* random = &base::SystemRandom();  // confirmation references
};

class mobileCompanionDetachControl {
 public:
  explicit mobileCompanionDetachControl(mobileCompanionDetachControlConfig config);
  // closeAndWait.
  ~mobileCompanionDetachControl();
  mobileCompanionDetachControl(const mobileCompanionDetachControl&) = delete;
  mobileCompanionDetachControl& operator=(const mobileCompanionDetachControl&) = delete;

  // One owner control message: the continuation messages by their "type",
  // every other through the detach control's checks. Answer bytes, or one of
  // the error texts above (the continuation handlers':
  // ErrMaintenanceContinuationUnavailable).
  base::Result<std::string> handleOwnerControl(
      const base::Context& ctx, std::string_view message,
      const cspsessionhosts::LocalHandoverMediaConsent& consent);
  // Forgets every confirmation reference and stored answer and retires the
  // pending continuations when the gate is OPEN with no detach pending (true);
  // false when committed or DETACHED, when no detach runs, or when ctx ends.
  // While a detach runs it looks again every 10 ms on this task.
  bool invalidatePreparedDirectDetach(const base::Context& ctx);
  mobileDetachGateSnapshot snapshot() const;
  // Cancels the worker context and waits for every detach worker.
  void closeAndWait();

  // The maintenance continuation owner messages (under mu with the shared
  // replay state).
  base::Result<std::string> prepareMaintenanceContinuation(const base::Context& ctx,
                                                           std::string_view message);
  base::Result<std::string> abortMaintenanceContinuation(const base::Context& ctx,
                                                         std::string_view message);

  // ---- For the media handover, with mu held (`lock`) ----------------------------------
  std::mutex& mutex() { return mu_; }
  // Records the pending decision and takes its sequence as the highest; the
  // returned signal is raised by endMediaLocked.
  std::shared_ptr<base::Signal> beginMediaLocked(std::uint64_t sequence,
                                                 const cspsessionhosts::maintenanceDigest& digest);
  // Forgets the pending decision and raises its signal.
  void endMediaLocked();
  bool detachPendingLocked() const { return detachPending_; }
  // Stores `answer` as the replay of `sequence` (forgetting the oldest past 8).
  void storeReplayLocked(std::uint64_t sequence, const cspsessionhosts::maintenanceDigest& digest,
                         const std::string& answer);
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
  const base::Context& workerContext() const { return workerContext_; }
  const std::string& sessionID() const { return sessionID_; }
  const std::string& controlEpoch() const { return controlEpoch_; }

 private:
  struct replay {
    cspsessionhosts::maintenanceDigest digest{};
    std::string response;
  };
  struct mediaPending {
    std::uint64_t sequence = 0;
    cspsessionhosts::maintenanceDigest digest{};
    std::shared_ptr<base::Signal> done;
  };
  // What the action under mu yields.
  struct actionResult {
    mobileCompanionDetachControlResponse response;
    std::optional<attachsupervisor::LocalMobileDetachHandle> handle;
  };
  // What the shared envelope of the continuation handlers found.
  enum class envelope { kFresh, kReplayed, kRefused };

  base::Error checkRequest(const mobileCompanionDetachControlRequest& request) const;
  actionResult actLocked(const mobileCompanionDetachControlRequest& request);
  void prepareLocked(mobileCompanionDetachControlResponse& response);
  void confirmLocked(const std::string& reference, actionResult& result);
  void runDetach(attachsupervisor::LocalMobileDetachHandle handle);
  mobileCompanionDetachControlResponse answerFor(const mobileCompanionDetachControlRequest& request,
                                                 const mobileDetachGateSnapshot& gate) const;
  envelope continuationEnvelopeLocked(const base::Context& ctx, std::uint64_t sequence,
                                      const cspsessionhosts::maintenanceDigest& digest,
                                      std::string* replayed) const;
  void forgetOldestReplayLocked();

  mutable std::mutex mu_;
  const std::shared_ptr<Runtime> runtime_;
  const std::string sessionID_;
  const std::string controlEpoch_;
  const base::Context workerContext_;
  const base::CancelFunc workerCancel_;
  base::WaitGroup workerUses_;
  std::vector<std::thread> workers_;  // under mu_; joined by closeAndWait
  std::map<std::string, attachsupervisor::LocalMobileDetachHandle> confirmations_;  // under mu_
  std::deque<std::string> confirmationOrder_;                                       // under mu_
  std::map<std::uint64_t, replay> replays_;                                         // under mu_
  std::deque<std::uint64_t> replayOrder_;                                           // under mu_
  std::uint64_t highest_ = 0;                                                       // under mu_
  bool detachPending_ = false;                                                      // under mu_
  std::string lastCode_;                                                            // under mu_
  std::optional<mediaPending> mediaPending_;                                        // under mu_
  bool closing_ = false;                                                            // under mu_
  const std::function<base::Result<cspidentity::Binding>()> continuationTarget_;
  const std::function<base::Result<cspsessionhosts::maintenancePublicationBinding>(
      const cspsessionhosts::maintenanceDigest&)>
      continuationPublication_;
  const mobileHandoverMediaHandler handoverMedia_;
  base::Random* const random_;
};

}  // namespace cspcompanionruntime
