// The call action policy of a channel: ties one maintenance action policy
// State to one committed application channel.
//
// Before a call is dispatched, Prepare works out the call's CallBinding, opens
// an admission, asks the local person when the policy wants a confirmation,
// prepares the decision and carries it in the returned context; when the
// dispatcher is about to run the call, Prepared checks that the carried
// decision still belongs to exactly this call and Consume spends it.
//
//   auto policy = NewActionPolicy(state, snapshot, channel, now, live, confirm);
//   auto prepared = (*policy)->Prepare(ctx, call);     // may wait for the person
//   if (!prepared) return deny();
//   ... (*policy)->Prepared(prepared->Context, call) ...
//   if (!(*policy)->Consume(prepared->Context, call)) return deny();
//   run(call);
//   prepared->Release();                               // once, always
//
// Facts. Each call's facts come from the operation's entry in the agent
// catalog (CallFacts): safety "command", "destructive", "privileged" and
// "fresh_local_consent" are critical; the "companion.privilege" catalog and
// safety "fresh_local_consent" are individual (only "ONCE" confirms them);
// "fresh_local_consent" also asks in every mode, so such an operation is
// confirmed on every call, even under "FULL_ACCESS". Reads and "emergency"
// stops are never asked; "FULL_ACCESS" asks for nothing else.
//
// The local prompt is bounded by the caller's context and ends at the call's
// deadline (at most five minutes ahead): a prompt still open then ends, and
// the call is refused. After the prompt the binding is computed again, since
// the answer may have outlasted the authorisation, the deadline or the policy.
// An action stays charged whatever becomes of its prompt.
//
// The policy ends for good the first time a binding computation finds the
// liveness function false or the authorisation window closed (the clock at or
// after AuthorizationExpiry). A grant without an expiry (the zero
// AuthorizationExpiry) is therefore always refused: the policy fails closed.
//
// Concurrency: calls of one channel are prepared on their own tasks at once.
// The policy keeps no per-call state of its own (admissions live in the State,
// decisions in the calls' contexts); `ended` is atomic. No lock is held while
// the confirmation runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/agentapi/registry.h"
#include "companion/cspactionpolicy/policy.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplicationlink/call_action_policy.h"

namespace cspapplicationlink {

// Asks the local person and blocks until an answer or a failure; it must give
// up when ctx ends.
using LocalActionConfirmation = std::function<base::Result<cspactionpolicy::Choice>(
    const base::Context& ctx, const cspactionpolicy::LocalActionPrompt& prompt)>;

// The facts of every call of `op`, from its catalog entry (see above).
cspactionpolicy::Facts CallFacts(const agentapi::Operation& op);

// The longest a local prompt stays open.
inline constexpr base::Duration kMaxPromptDuration = std::chrono::minutes(5);

class ActionPolicy final : public CallActionPolicy {
 public:
  // The record a prepared call carries in its context.
  struct policyCallDecision {
    std::uint64_t owner = 0;  // the policy that made it
    cspactionpolicy::CallBinding binding;
    std::shared_ptr<cspactionpolicy::ActionDecision> decision;  // none for a duplicate
    bool duplicate = false;
    bool explicitDeadline = false;
    bool expiredStartRetryOnly = false;
  };

  // Opens the call's admission, asks the local person when the state wants a
  // confirmation, and returns the context carrying the prepared decision with
  // the release function that cancels it. A duplicate carries a duplicate
  // record and needs no release. Errors: ErrContinuationUnavailable; the
  // state's BeginAction and PrepareDecision errors unchanged. A failed
  // preparation has cancelled its admission (the action stays charged).
  base::Result<cspapplication::PreparedCall> Prepare(
      const base::Context& ctx, const cspapplication::InternalCall& call) override;

  // The carried decision as the dispatcher sees it: nullopt unless the record
  // exists, was made by this policy for exactly this call (all five binding
  // fields and the two deadline flags), and the binding and the state are
  // still live.
  std::optional<PreparedDecision> Prepared(const base::Context& ctx,
                                           const cspapplication::InternalCall& call) override;

  // Spends the carried decision: false for a duplicate, a record that fails
  // Prepared, or a decision the state no longer allows.
  bool Consume(const base::Context& ctx, const cspapplication::InternalCall& call) override;

  // The channel binding the policy was made for.
  std::optional<cspapplication::BindingSnapshot> Binding() const override { return binding_; }

  // The call's binding, or nullopt when ctx has ended, the policy has ended or
  // ends now (liveness false, clock zero, not after the epoch, or not before
  // the authorisation expiry), the call's binding fields differ from the
  // channel's, its canonical request digest does not match its content, its
  // deadline is not later than now, its operation is unknown, or its mutating
  // flag contradicts the operation's effect.
  std::optional<cspactionpolicy::CallBinding> callBinding(const base::Context& ctx,
                                                          const cspapplication::InternalCall& call);

  // The carried record, under the same checks as Prepared.
  std::optional<policyCallDecision> prepared(const base::Context& ctx,
                                             const cspapplication::InternalCall& call);

  // Use NewActionPolicy.
  ActionPolicy(std::shared_ptr<cspactionpolicy::State> state,
               cspapplication::BindingSnapshot binding, std::array<std::uint8_t, 32> channel,
               std::function<base::WallTime()> now, std::function<bool()> live,
               LocalActionConfirmation confirm, agentapi::Registry registry,
               base::ContinuousClock& timers);

 private:
  struct bound {
    cspactionpolicy::CallBinding binding;
    const agentapi::Operation* op = nullptr;
  };
  std::optional<bound> bind(const base::Context& ctx, const cspapplication::InternalCall& call);
  const agentapi::Operation* find(std::string_view name) const;
  base::Result<cspapplication::PreparedCall> carry(const base::Context& ctx,
                                                   policyCallDecision record,
                                                   cspapplication::ReleaseFunc release) const;

  const std::uint64_t id_;
  const std::shared_ptr<cspactionpolicy::State> state_;
  const cspapplication::BindingSnapshot binding_;
  const std::array<std::uint8_t, 32> channel_;
  const std::function<base::WallTime()> now_;
  const std::function<bool()> live_;
  const LocalActionConfirmation confirm_;
  const agentapi::Registry registry_;
  base::ContinuousClock& timers_;
  std::atomic<bool> ended_{false};
};

// A policy for one channel. `channel` is the identity put into every call's
// binding; `now` reads the wall clock; `live` false ends the policy; `confirm`
// may be absent (then every call that needs a confirmation is refused);
// `timers` measures how long a prompt may stay open. Refused with
// ErrContinuationUnavailable unless the state, the clock and the liveness
// function are present, the channel identity is not all zero, the snapshot's
// identifiers and hashes are not all zero and its grant version and channel
// generation not zero, the clock reads a time after the Unix epoch and before
// the authorisation expiry, and `live` answers true; a registry failure is
// returned unchanged.
base::Result<std::shared_ptr<ActionPolicy>> NewActionPolicy(
    std::shared_ptr<cspactionpolicy::State> state, const cspapplication::BindingSnapshot& binding,
    const std::array<std::uint8_t, 32>& channel, std::function<base::WallTime()> now,
    std::function<bool()> live, LocalActionConfirmation confirm,
    base::ContinuousClock& timers = base::SystemContinuousClock());

}  // namespace cspapplicationlink
