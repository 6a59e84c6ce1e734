#include "companion/cspapplicationlink/action_policy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/ct.h"
#include "companion/cspapplication/digest.h"

namespace cspapplicationlink {
namespace {

using cspactionpolicy::ErrContinuationUnavailable;

// The carried record is shared, never copied into the context twice.
inline const base::ContextKey<std::shared_ptr<const ActionPolicy::policyCallDecision>>
    policyDecisionKey{"maintenance action decision"};

std::atomic<std::uint64_t> nextPolicyID{1};

bool isAllZero(base::ByteView bytes) { return base::crypto::IsAllZero(bytes); }

bool sameSecret(base::ByteView a, base::ByteView b) {
  return base::crypto::ConstantTimeEqual(a, b);
}

// After the epoch and strictly before the authorisation expiry. The zero
// expiry orders before nothing, so a grant without one never passes.
bool inWindow(base::WallTime now, base::WallTime expiry) {
  if (now.IsZero()) return false;
  base::Result<std::int64_t> ms = now.UnixMillis();
  if (!ms || *ms <= 0) return false;
  return now < expiry;
}

bool mutatingEffect(std::string_view effect) {
  return effect != "read_only" && effect != "observation";
}

}  // namespace

cspactionpolicy::Facts CallFacts(const agentapi::Operation& op) {
  const bool fresh = op.Safety == "fresh_local_consent";
  cspactionpolicy::Facts facts;
  facts.Active = true;
  facts.Critical =
      fresh || op.Safety == "command" || op.Safety == "destructive" || op.Safety == "privileged";
  facts.MediaApproval = fresh;
  facts.Individual = fresh || op.Catalog == "companion.privilege";
  facts.Remembered = false;
  return facts;
}

ActionPolicy::ActionPolicy(std::shared_ptr<cspactionpolicy::State> state,
                           cspapplication::BindingSnapshot binding,
                           std::array<std::uint8_t, 32> channel,
                           std::function<base::WallTime()> now, std::function<bool()> live,
                           LocalActionConfirmation confirm, agentapi::Registry registry,
                           base::ContinuousClock& timers)
    : id_(nextPolicyID.fetch_add(1)),
      state_(std::move(state)),
      binding_(binding),
      channel_(channel),
      now_(std::move(now)),
      live_(std::move(live)),
      confirm_(std::move(confirm)),
      registry_(std::move(registry)),
      timers_(timers) {}

base::Result<std::shared_ptr<ActionPolicy>> NewActionPolicy(
    std::shared_ptr<cspactionpolicy::State> state, const cspapplication::BindingSnapshot& binding,
    const std::array<std::uint8_t, 32>& channel, std::function<base::WallTime()> now,
    std::function<bool()> live, LocalActionConfirmation confirm, base::ContinuousClock& timers) {
  if (!state || !now || !live || isAllZero(channel)) return base::Fail(ErrContinuationUnavailable);
  if (isAllZero(binding.AttachmentID) || isAllZero(binding.ConsentRecordHash) ||
      isAllZero(binding.EffectiveGrantHash) || isAllZero(binding.BootGeneration) ||
      isAllZero(binding.ChannelSlotID) || binding.ChannelGeneration == 0 ||
      binding.GrantVersion == 0)
    return base::Fail(ErrContinuationUnavailable);
  if (!inWindow(now(), binding.AuthorizationExpiry) || !live())
    return base::Fail(ErrContinuationUnavailable);
  base::Result<agentapi::Registry> registry = agentapi::Load();
  if (!registry) return base::Fail(registry.error());
  return std::make_shared<ActionPolicy>(std::move(state), binding, channel, std::move(now),
                                        std::move(live), std::move(confirm), *std::move(registry),
                                        timers);
}

const agentapi::Operation* ActionPolicy::find(std::string_view name) const {
  for (const agentapi::Operation& op : registry_.Operations)
    if (op.Name == name) return &op;
  return nullptr;
}

std::optional<ActionPolicy::bound> ActionPolicy::bind(const base::Context& ctx,
                                                      const cspapplication::InternalCall& call) {
  if (ctx.Done() || ended_.load()) return std::nullopt;
  const base::WallTime now = now_();
  const bool live = live_();
  if (!live || !inWindow(now, binding_.AuthorizationExpiry)) {
    ended_.store(true);
    return std::nullopt;
  }
  if (call.AttachmentID != binding_.AttachmentID || call.GrantVersion != binding_.GrantVersion ||
      !sameSecret(call.ConsentRecordHash, binding_.ConsentRecordHash) ||
      !sameSecret(call.EffectiveGrantHash, binding_.EffectiveGrantHash) ||
      call.BootGeneration != binding_.BootGeneration ||
      call.ChannelSlotID != binding_.ChannelSlotID ||
      call.ChannelGeneration != binding_.ChannelGeneration)
    return std::nullopt;
  base::Result<base::crypto::Digest32> digest =
      cspapplication::CanonicalRequestDigest(call.Request.Operation, call.CanonicalArguments,
                                             call.AttachmentID, call.GrantVersion, call.Deadline);
  if (!digest || !sameSecret(*digest, call.CanonicalRequestDigest)) return std::nullopt;
  const base::Result<std::int64_t> nowMS = now.UnixMillis();
  if (!nowMS ||
      call.Deadline.UnixMS > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      static_cast<std::int64_t>(call.Deadline.UnixMS) <= *nowMS)
    return std::nullopt;
  const agentapi::Operation* op = find(call.Request.Operation);
  if (op == nullptr || mutatingEffect(op->Effect) != call.Mutating) return std::nullopt;
  bound out;
  out.binding.Channel = channel_;
  out.binding.RequestDigest = *digest;
  out.binding.RequestID = call.Request.RequestID;
  out.binding.Operation = call.Request.Operation;
  out.binding.IdempotencyKey = call.Request.IdempotencyKey;
  out.op = op;
  return out;
}

std::optional<cspactionpolicy::CallBinding> ActionPolicy::callBinding(
    const base::Context& ctx, const cspapplication::InternalCall& call) {
  std::optional<bound> b = bind(ctx, call);
  if (!b) return std::nullopt;
  return std::move(b->binding);
}

base::Result<cspapplication::PreparedCall> ActionPolicy::carry(
    const base::Context& ctx, policyCallDecision record,
    cspapplication::ReleaseFunc release) const {
  auto shared = std::make_shared<const policyCallDecision>(std::move(record));
  return cspapplication::PreparedCall{base::WithValue(ctx, policyDecisionKey, std::move(shared)),
                                      std::move(release)};
}

base::Result<cspapplication::PreparedCall> ActionPolicy::Prepare(
    const base::Context& ctx, const cspapplication::InternalCall& call) {
  std::optional<bound> first = bind(ctx, call);
  if (!first) return base::Fail(ErrContinuationUnavailable);
  const cspactionpolicy::Facts facts = CallFacts(*first->op);
  base::Result<cspactionpolicy::BeginResult> begun = state_->BeginAction(first->binding, facts);
  if (!begun) return base::Fail(begun.error());

  policyCallDecision record;
  record.owner = id_;
  record.binding = first->binding;
  // A duplicate carries the call's flags too: Prepared compares them, and a
  // replay must reach the journal rather than be denied for a missing flag.
  record.explicitDeadline = call.ExplicitDeadline;
  record.expiredStartRetryOnly = call.ExpiredStartRetryOnly;
  if (!begun->Admission) {
    record.duplicate = true;
    return carry(ctx, std::move(record), [] {});
  }
  const std::shared_ptr<cspactionpolicy::ActionAdmission> admission = begun->Admission;

  cspactionpolicy::Choice choice;
  if (admission->Decision() == cspactionpolicy::Decision::kConfirm) {
    if (!confirm_) {
      admission->Cancel();
      return base::Fail(ErrContinuationUnavailable);
    }
    cspactionpolicy::LocalActionPrompt prompt;
    prompt.Operation = *first->op;
    prompt.Arguments = call.CanonicalArguments;
    prompt.Individual = facts.Individual;
    prompt.AuthorizationExpiry = binding_.AuthorizationExpiry;
    // The prompt ends with the call's deadline: an answer after it could not
    // be used anyway, and nobody should be left looking at a dead request.
    base::Duration open = kMaxPromptDuration;
    if (base::Result<std::int64_t> nowMS = now_().UnixMillis()) {
      // Compared in milliseconds: a far deadline in nanoseconds would overflow.
      const std::int64_t left = static_cast<std::int64_t>(call.Deadline.UnixMS) - *nowMS;
      const std::int64_t cap =
          std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPromptDuration).count();
      if (left < cap) open = std::chrono::milliseconds(left);
    } else {
      open = base::Duration::zero();
    }
    base::CancelableContext promptCtx = base::WithTimeout(ctx, open, timers_);
    base::Result<cspactionpolicy::Choice> answer = confirm_(promptCtx.ctx, prompt);
    promptCtx.cancel();
    if (!answer) {
      admission->Cancel();
      return base::Fail(ErrContinuationUnavailable);
    }
    choice = *std::move(answer);
  }

  if (!bind(ctx, call)) {
    admission->Cancel();
    return base::Fail(ErrContinuationUnavailable);
  }
  base::Result<std::shared_ptr<cspactionpolicy::ActionDecision>> decided =
      admission->PrepareDecision(choice);
  if (!decided) return base::Fail(decided.error());
  record.decision = *decided;
  return carry(ctx, std::move(record), [decision = *decided] { decision->Cancel(); });
}

std::optional<ActionPolicy::policyCallDecision> ActionPolicy::prepared(
    const base::Context& ctx, const cspapplication::InternalCall& call) {
  std::optional<cspactionpolicy::CallBinding> fresh = callBinding(ctx, call);
  if (!fresh || !state_->IsLive()) return std::nullopt;
  const std::shared_ptr<const policyCallDecision>* carried = ctx.Value(policyDecisionKey);
  if (carried == nullptr || !*carried) return std::nullopt;
  const policyCallDecision& record = **carried;
  if (record.owner != id_ || !(record.binding == *fresh) ||
      record.explicitDeadline != call.ExplicitDeadline ||
      record.expiredStartRetryOnly != call.ExpiredStartRetryOnly)
    return std::nullopt;
  return record;
}

std::optional<PreparedDecision> ActionPolicy::Prepared(const base::Context& ctx,
                                                       const cspapplication::InternalCall& call) {
  std::optional<policyCallDecision> record = prepared(ctx, call);
  if (!record) return std::nullopt;
  return PreparedDecision{.Duplicate = record->duplicate};
}

bool ActionPolicy::Consume(const base::Context& ctx, const cspapplication::InternalCall& call) {
  std::optional<policyCallDecision> record = prepared(ctx, call);
  if (!record || record->duplicate || !record->decision) return false;
  const agentapi::Operation* op = find(call.Request.Operation);
  if (op == nullptr) return false;
  return record->decision->Consume(record->binding, CallFacts(*op));
}

}  // namespace cspapplicationlink
