// Package cspactionpolicy: the maintenance action policy.
//
// While a maintenance continuation is in force, every agent operation a
// controller calls passes through this policy, which decides whether the call
// is denied, allowed at once, or allowed only after the local person confirms
// it. The continuation's rules travel as a small JSON document (Snapshot,
// read by Decode); a live State holds its budget: the mode, the operations that
// may run at all, the remaining time (a cspcontinuous::Limit), the remaining
// number of actions, and what the local person chose to remember.
//
// One call, three steps, each its own object:
//
//   auto begun = state->BeginAction(binding, facts);      // charges one action
//   if (!begun) return begun.error();                     // refused
//   if (!begun->Admission) { /* duplicate: never run it again */ }
//   Choice choice;                                        // empty for "allow"
//   if (begun->Admission->Decision() == Decision::kConfirm) choice = askLocalPerson();
//   auto decided = begun->Admission->PrepareDecision(choice);
//   ...                                                   // later, right before it runs:
//   if (!(*decided)->Consume(binding, facts)) { /* do not run */ }
//
// Cancel on an admission or decision abandons the call; the action stays
// charged and its key stays admitted either way.
//
// Remembered choices. A document's "functions" and "all_actions" say what the
// local person chose to remember, but the document comes from the remote side,
// which must not be able to pre-approve confirmations by writing them there.
// NewState therefore also takes this computer's own record of what the local
// person chose to remember for the grant (RememberedChoices) and keeps only
// what both say. Without a local record (an empty one) nothing is remembered,
// so after a restart the person is asked again. Remembered() hands back what
// the state remembers now, for the caller to keep as its record.
//
// States: a State is active until its first failed activity check (closed,
// no time left on the limit, or the liveness function false) or Close; then it
// is closed for good: it denies every evaluation, refuses every admission and
// snapshot, and its remembered functions are gone.
//
// Locks: each State, ActionAdmission and ActionDecision has its own mutex.
// PrepareDecision and Consume take the admission's or decision's lock first and
// the state's inside it, never the other way round. The limit and the liveness
// function are consulted under the state's lock, so `live` must not call back
// into the state. No lock of this package is held while the local person is
// asked (between BeginAction and PrepareDecision).
//
// Every refusal is the one error ErrContinuationUnavailable, without detail.
// Operation metadata always comes from the built-in agent registry, looked up
// by exact name (first match, linear scan); the caller's record is not trusted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/wall_time.h"
#include "companion/agentapi/registry.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspwire/json.h"

namespace cspactionpolicy {

inline const base::FixedError ErrContinuationUnavailable{
    "maintenance action continuation unavailable"};

inline constexpr std::string_view kSemantics = "telvora-maintenance-action-policy-v1";
inline constexpr std::size_t kMaxDocumentBytes = 65536;
inline constexpr std::size_t kMaxOperations = 1024;
inline constexpr std::int64_t kMaxRemainingMS = 28'800'000;  // 8 hours
inline constexpr std::int64_t kMaxRemainingActions = 10'000;

// Modes (text).
using Mode = std::string;
inline constexpr std::string_view kAdviseOnly = "ADVISE_ONLY";
inline constexpr std::string_view kConfirmActions = "CONFIRM_ACTIONS";
inline constexpr std::string_view kSupervised = "SUPERVISED";
inline constexpr std::string_view kFullAccess = "FULL_ACCESS";
// True for exactly the four modes.
bool ValidMode(std::string_view mode);

// The local person's answer to a confirmation (text; empty when nobody was
// asked).
using Choice = std::string;
inline constexpr std::string_view kOnce = "ONCE";
inline constexpr std::string_view kSameFunction = "SAME_FUNCTION";
inline constexpr std::string_view kAllActions = "ALL_ACTIONS";
inline constexpr std::string_view kDeny = "DENY";

enum class Decision { kDeny, kConfirm, kAllow };
// "deny", "confirm", "allow".
std::string_view String(Decision decision);

// The circumstances of one call.
struct Facts {
  bool Active = false;         // false denies
  bool Critical = false;       // a confirmation when no other rule decides
  bool MediaApproval = false;  // a confirmation in every mode
  bool Individual = false;     // never covered by a remembered choice; only "ONCE"
  bool Remembered = false;     // under a State, the state supplies this itself
  friend bool operator==(const Facts&, const Facts&) = default;
};

// What identifies one call.
struct CallBinding {
  std::array<std::uint8_t, 32> Channel{};
  base::crypto::Digest32 RequestDigest{};
  std::string RequestID;
  std::string Operation;
  std::string IdempotencyKey;  // may be empty

  // Channel and digest not all zero, request id 1 to 128 bytes, an operation,
  // and no idempotency key or one of 16 to 128 bytes.
  bool Valid() const;
  friend bool operator==(const CallBinding&, const CallBinding&) = default;
};

// What the local person is shown before a confirmed action.
struct LocalActionPrompt {
  agentapi::Operation Operation;  // the registry's record
  std::string Arguments;          // the call's canonical arguments
  bool Individual = false;        // the confirmation covers this one call only
  base::WallTime AuthorizationExpiry;
};

// The policy document. Member names are exact.
struct Snapshot {
  std::string Semantics;
  cspactionpolicy::Mode Mode;
  std::vector<std::string> Operations;
  std::vector<std::string> Functions;
  bool AllActions = false;
  std::int64_t RemainingMS = 0;
  std::int64_t RemainingActions = 0;

  // ErrContinuationUnavailable when a rule of the document is broken: the
  // semantics label, the mode, 1 to 28,800,000 ms, 1 to 10,000 actions, 1 to
  // 1024 operations each in the registry and strictly ascending, at most as
  // many functions, each among the operations and strictly ascending. Loads
  // the registry (its failure refuses too).
  base::Error validate() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&Snapshot::Semantics>("semantics"),
                                JSONMember<&Snapshot::Mode>("mode"),
                                JSONMember<&Snapshot::Operations>("operations"),
                                JSONMember<&Snapshot::Functions>("functions"),
                                JSONMember<&Snapshot::AllActions>("all_actions"),
                                JSONMember<&Snapshot::RemainingMS>("remaining_ms"),
                                JSONMember<&Snapshot::RemainingActions>("remaining_actions"));
  }
};

// Parses and validates a policy document: 1 to 65,536 bytes, one JSON object
// whose member names are exact, none repeated, none unknown, nothing after it,
// then validate(). Every refusal is ErrContinuationUnavailable.
base::Result<Snapshot> Decode(base::ByteView payload);

// This computer's own record of what the local person chose to remember for a
// grant. The empty record remembers nothing.
struct RememberedChoices {
  std::set<std::string> Functions;
  bool AllActions = false;
  friend bool operator==(const RememberedChoices&, const RememberedChoices&) = default;
};

// The decision table, pure. An operation is physical when its effect is
// "physical_input" or its safety "physical" or "physical_arm":
//   1. a mode other than the four, an operation without name or capability,
//      or an inactive call: deny;
//   2. "ADVISE_ONLY", physical, safety not "local_consent": deny;
//   3. a confirmation is needed, first rule that applies: MediaApproval yes;
//      safety "local_consent" no; "FULL_ACCESS" no; "CONFIRM_ACTIONS" and
//      physical yes; otherwise exactly when Critical;
//   4. not needed: allow; needed: allow when Remembered and not Individual,
//      else confirm.
Decision Evaluate(std::string_view mode, const agentapi::Operation& op, const Facts& facts);

class State;
class ActionDecision;

// One admitted call, open until PrepareDecision (whatever its outcome) or
// Cancel.
class ActionAdmission {
 public:
  // The decision reached at admission: kConfirm or kAllow.
  cspactionpolicy::Decision Decision() const { return decision_; }

  // The decision record for `choice`, made at most once per admission: the
  // admission is spent by the first call whatever follows. Refused for "DENY";
  // after a "confirm", for anything but "ONCE", "SAME_FUNCTION", "ALL_ACTIONS";
  // when the state's evaluation now denies; for an individual call, for
  // anything but "ONCE". Nothing is remembered yet.
  base::Result<std::shared_ptr<ActionDecision>> PrepareDecision(const Choice& choice);

  void Cancel();

  ActionAdmission(std::shared_ptr<State> state, CallBinding binding, Facts facts,
                  cspactionpolicy::Decision decision)
      : state_(std::move(state)),
        binding_(std::move(binding)),
        facts_(facts),
        decision_(decision) {}

 private:
  std::mutex mu_;
  const std::shared_ptr<State> state_;
  const CallBinding binding_;
  const Facts facts_;
  const cspactionpolicy::Decision decision_;
  bool closed_ = false;
};

// One prepared decision, open until Consume (whatever its outcome) or Cancel.
class ActionDecision {
 public:
  // True when the call bound by `binding` may run now: the decision is open
  // (it is spent by this call whatever the answer), the binding equals the
  // decision's in all five fields, and the state's evaluation with the facts
  // combined (Active only when both say so; Critical, MediaApproval and
  // Individual when either does) still allows the recorded choice. A consumed
  // "SAME_FUNCTION" or "ALL_ACTIONS" that answered a needed confirmation is
  // remembered by the state from then on.
  bool Consume(const CallBinding& binding, const Facts& facts);

  void Cancel();

  ActionDecision(std::shared_ptr<State> state, CallBinding binding, Facts facts, Choice choice)
      : state_(std::move(state)),
        binding_(std::move(binding)),
        facts_(facts),
        choice_(std::move(choice)) {}

 private:
  std::mutex mu_;
  const std::shared_ptr<State> state_;
  const CallBinding binding_;
  const Facts facts_;
  const Choice choice_;
  bool closed_ = false;
};

// What BeginAction gives: a fresh admission, or (Admission empty, Fresh false)
// a duplicate of a call admitted before, which charged nothing and must not
// run again.
struct BeginResult {
  std::shared_ptr<ActionAdmission> Admission;
  bool Fresh = false;
};

using LiveFunc = std::function<bool()>;

// One live maintenance action policy. Any task may call into it.
class State : public std::enable_shared_from_this<State> {
 public:
  // False once the state has closed (see States above).
  bool IsLive();

  // The state's decision for `op` (looked up again by name in the state's
  // registry) with `facts`, charging nothing: deny when no actions remain, the
  // operation is unknown or not listed, or the state is not active; the
  // caller's Remembered is replaced by the state's, Individual also holds for
  // the "companion.privilege" catalog.
  cspactionpolicy::Decision Evaluate(const agentapi::Operation& op, const Facts& facts);

  // Admits one call and charges one action. A call without an idempotency key
  // is keyed by its channel and request id; one with a key by the key alone,
  // across every channel of the state. A key admitted before answers a
  // duplicate (no admission, no charge, also when no actions remain) when the
  // binding matches, the channel and request id aside for an idempotency key;
  // otherwise the call is refused. Refused also for an invalid binding, an
  // inactive state, an unknown operation, no actions left, or a "deny".
  base::Result<BeginResult> BeginAction(const CallBinding& binding, const Facts& facts);

  // Closes for good: forgets the remembered functions and the admissions.
  void Close();

  // The state as a document: remaining time rounded down to milliseconds,
  // remaining actions, remembered functions and all_actions. Refused when the
  // state is not active, no actions remain, or the result fails validate().
  base::Result<cspactionpolicy::Snapshot> Snapshot();

  // What the state remembers now (empty once closed), for the caller's record.
  RememberedChoices Remembered();

  // Use NewState.
  State(std::shared_ptr<const agentapi::Registry> registry, cspactionpolicy::Mode mode,
        std::set<std::string> operations, std::set<std::string> functions, bool all,
        std::int64_t actions, std::shared_ptr<cspcontinuous::Limit> limit, LiveFunc live)
      : registry_(std::move(registry)),
        mode_(std::move(mode)),
        operations_(std::move(operations)),
        functions_(std::move(functions)),
        all_(all),
        actions_(actions),
        limit_(std::move(limit)),
        live_(std::move(live)) {}

 private:
  friend class ActionAdmission;
  friend class ActionDecision;

  struct ActionRequestKey {
    std::array<std::uint8_t, 32> channel{};
    std::string id;
    bool idempotent = false;
    friend auto operator<=>(const ActionRequestKey&, const ActionRequestKey&) = default;
  };

  // Under mu_.
  bool activeLocked();
  const agentapi::Operation* findLocked(std::string_view name) const;
  cspactionpolicy::Decision admittedLocked(const agentapi::Operation* op, Facts facts);
  bool individual(const agentapi::Operation& op, const Facts& facts) const;

  std::mutex mu_;
  const std::shared_ptr<const agentapi::Registry> registry_;
  const cspactionpolicy::Mode mode_;
  const std::set<std::string> operations_;
  std::set<std::string> functions_;
  bool all_ = false;
  std::int64_t actions_ = 0;
  std::map<ActionRequestKey, CallBinding> admissions_;
  const std::shared_ptr<cspcontinuous::Limit> limit_;
  const LiveFunc live_;
  bool closed_ = false;
};

// A new state for a validated document. `local` is this computer's record of
// what the local person chose to remember for the grant; the state remembers
// only what both it and the document say. Refused when the document fails
// validate(), the limit or liveness function is absent, the limit has no time
// left or more than "remaining_ms", or the registry cannot be loaded.
base::Result<std::shared_ptr<State>> NewState(std::shared_ptr<cspcontinuous::Limit> limit,
                                              LiveFunc live,
                                              const cspactionpolicy::Snapshot& snapshot,
                                              const RememberedChoices& local);

}  // namespace cspactionpolicy
