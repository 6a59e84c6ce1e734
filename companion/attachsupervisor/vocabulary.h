// The supervisor's state vocabularies and its start-up origin.
//
// Each vocabulary is an enum whose values have exactly one wire word (String);
// Parse reads a word back and refuses every other text, including the same
// word in other letter cases. Only these words are ever stored or sent.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace attachsupervisor {

enum class SupervisorState { kStopped, kStarting, kWaiting, kServing, kDraining, kFaulted };

enum class AttachmentState {
  kProposed,
  kAuthenticating,
  kAwaitingLocalY,
  kConsentConfirmedPendingEnrolment,
  kAuthorizedAwaitingAgentAck,
  kAuthorizedAwaitingChannel,
  kConnected,
  kDetached,
  kEnded,
  kDenied,
  kExpired,
  kRevoked,
  kFailedClosed,
};
inline constexpr std::size_t kAttachmentStateCount = 13;

enum class ChannelState {
  kAbsent,
  kConnecting,
  kHandshaking,
  kBound,
  kDegraded,
  kDraining,
  kClosed
};

enum class Route { kDirectCompanion, kViaMobile };

enum class MobileGateState { kOpen, kClosing, kDetached, kReturning, kCommittedCleanupPending };

enum class OperationState {
  kReserved,
  kQueued,
  kRunning,
  kAccepted,
  kCommitting,
  kCommitted,
  kFailed,
  kRejected,
  kCancelled,
  kOutcomeUnknown,
};

enum class DeadlineKind { kAcceptBy, kExecuteBy, kControllerWaitUntil };

enum class EndpointDependency { kCommon, kCompanionOnly, kMobileOnly };

enum class ResourceState { kHeld, kExpired, kOrphaned };

enum class AuthorizationLifetime { kBounded, kUntilLocalRevocation };

// The wire words, in the order of each enum.
template <typename E>
struct Vocabulary;

template <>
struct Vocabulary<SupervisorState> {
  static constexpr std::array<std::string_view, 6> kWords{"STOPPED", "STARTING", "WAITING",
                                                          "SERVING", "DRAINING", "FAULTED"};
};
template <>
struct Vocabulary<AttachmentState> {
  // "ENROLMENT" with one L, unlike the identifiers and error texts.
  static constexpr std::array<std::string_view, kAttachmentStateCount> kWords{
      "PROPOSED",
      "AUTHENTICATING",
      "AWAITING_LOCAL_Y",
      "CONSENT_CONFIRMED_PENDING_ENROLMENT",
      "AUTHORIZED_AWAITING_AGENT_ACK",
      "AUTHORIZED_AWAITING_CHANNEL",
      "CONNECTED",
      "DETACHED",
      "ENDED",
      "DENIED",
      "EXPIRED",
      "REVOKED",
      "FAILED_CLOSED"};
};
template <>
struct Vocabulary<ChannelState> {
  static constexpr std::array<std::string_view, 7> kWords{
      "ABSENT", "CONNECTING", "HANDSHAKING", "BOUND", "DEGRADED", "DRAINING", "CLOSED"};
};
template <>
struct Vocabulary<Route> {
  static constexpr std::array<std::string_view, 2> kWords{"direct_companion", "via_mobile"};
};
template <>
struct Vocabulary<MobileGateState> {
  static constexpr std::array<std::string_view, 5> kWords{"OPEN", "CLOSING", "DETACHED",
                                                          "RETURNING", "COMMITTED_CLEANUP_PENDING"};
};
template <>
struct Vocabulary<OperationState> {
  static constexpr std::array<std::string_view, 10> kWords{
      "RESERVED",  "QUEUED", "RUNNING",  "ACCEPTED",  "COMMITTING",
      "COMMITTED", "FAILED", "REJECTED", "CANCELLED", "OUTCOME_UNKNOWN"};
};
template <>
struct Vocabulary<DeadlineKind> {
  static constexpr std::array<std::string_view, 3> kWords{"accept_by", "execute_by",
                                                          "controller_wait_until"};
};
template <>
struct Vocabulary<EndpointDependency> {
  static constexpr std::array<std::string_view, 3> kWords{"common", "companion_only",
                                                          "mobile_only"};
};
template <>
struct Vocabulary<ResourceState> {
  static constexpr std::array<std::string_view, 3> kWords{"HELD", "EXPIRED", "ORPHANED"};
};
template <>
struct Vocabulary<AuthorizationLifetime> {
  static constexpr std::array<std::string_view, 2> kWords{"bounded", "until_local_revocation"};
};

template <typename E>
constexpr std::string_view String(E value) {
  return Vocabulary<E>::kWords[static_cast<std::size_t>(value)];
}

// The value whose word is exactly `text`; nothing otherwise.
template <typename E>
constexpr std::optional<E> Parse(std::string_view text) {
  const auto& words = Vocabulary<E>::kWords;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Test output shows the words.
inline void PrintTo(SupervisorState v, std::ostream* os) { *os << String(v); }
inline void PrintTo(AttachmentState v, std::ostream* os) { *os << String(v); }
inline void PrintTo(ChannelState v, std::ostream* os) { *os << String(v); }
inline void PrintTo(Route v, std::ostream* os) { *os << String(v); }
inline void PrintTo(MobileGateState v, std::ostream* os) { *os << String(v); }
inline void PrintTo(OperationState v, std::ostream* os) { *os << String(v); }
inline void PrintTo(DeadlineKind v, std::ostream* os) { *os << String(v); }
inline void PrintTo(EndpointDependency v, std::ostream* os) { *os << String(v); }
inline void PrintTo(ResourceState v, std::ostream* os) { *os << String(v); }
inline void PrintTo(AuthorizationLifetime v, std::ostream* os) { *os << String(v); }

// "ENDED", "DENIED", "EXPIRED", "REVOKED", "FAILED_CLOSED": never left; every
// other state is active and counts against the attachment limit.
constexpr bool Terminal(AttachmentState s) {
  return s == AttachmentState::kEnded || s == AttachmentState::kDenied ||
         s == AttachmentState::kExpired || s == AttachmentState::kRevoked ||
         s == AttachmentState::kFailedClosed;
}

// "CLOSING", "COMMITTED_CLEANUP_PENDING", "RETURNING": no attachment is
// admitted while the Mobile gate is in one of them.
constexpr bool MobileTransition(MobileGateState s) {
  return s == MobileGateState::kClosing || s == MobileGateState::kCommittedCleanupPending ||
         s == MobileGateState::kReturning;
}

inline const base::FixedError ErrStartupOrigin{"startup origin is unavailable in QS-CSP-1"};

// The kind of runtime that builds the supervisor, as its text. Only
// "local_cli" (every runtime of the system) and "mobile_bootstrap" pass
// Validate; the supervisor keeps a validated origin for its life and nothing
// it does depends on which one.
class StartupOrigin {
 public:
  StartupOrigin() = default;
  explicit StartupOrigin(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // No error for the two origins; ErrStartupOrigin for any other text.
  base::Error Validate() const;

  friend bool operator==(const StartupOrigin&, const StartupOrigin&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view kOriginLocalCLI = "local_cli";
inline constexpr std::string_view kOriginMobileBootstrap = "mobile_bootstrap";

}  // namespace attachsupervisor
