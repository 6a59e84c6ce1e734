// The live State, its admissions and its decisions.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>

#include "companion/cspactionpolicy/policy.h"

namespace cspactionpolicy {
namespace {

constexpr std::string_view kPrivilegeCatalog = "companion.privilege";

bool confirmingChoice(const Choice& choice) {
  return choice == kOnce || choice == kSameFunction || choice == kAllActions;
}

}  // namespace

base::Result<std::shared_ptr<State>> NewState(std::shared_ptr<cspcontinuous::Limit> limit,
                                              LiveFunc live,
                                              const cspactionpolicy::Snapshot& snapshot,
                                              const RememberedChoices& local) {
  if (snapshot.validate()) return base::Fail(ErrContinuationUnavailable);
  if (!limit || !live) return base::Fail(ErrContinuationUnavailable);
  base::Result<base::Duration> remaining = limit->RemainingChecked();
  if (!remaining || *remaining > std::chrono::milliseconds(snapshot.RemainingMS))
    return base::Fail(ErrContinuationUnavailable);
  base::Result<agentapi::Registry> registry = agentapi::Load();
  if (!registry) return base::Fail(ErrContinuationUnavailable);
  // Only what this computer's own record also says the local person chose is
  // remembered: the document alone cannot pre-approve anything.
  std::set<std::string> functions;
  for (const std::string& name : snapshot.Functions)
    if (local.Functions.contains(name)) functions.insert(name);
  return std::make_shared<State>(
      std::make_shared<const agentapi::Registry>(*std::move(registry)), snapshot.Mode,
      std::set<std::string>(snapshot.Operations.begin(), snapshot.Operations.end()),
      std::move(functions), snapshot.AllActions && local.AllActions, snapshot.RemainingActions,
      std::move(limit), std::move(live));
}

bool State::activeLocked() {
  if (closed_) return false;
  base::Result<base::Duration> remaining = limit_->RemainingChecked();
  if (remaining && *remaining > base::Duration::zero() && live_()) return true;
  closed_ = true;
  functions_.clear();
  return false;
}

const agentapi::Operation* State::findLocked(std::string_view name) const {
  for (const agentapi::Operation& op : registry_->Operations)
    if (op.Name == name) return &op;
  return nullptr;
}

bool State::individual(const agentapi::Operation& op, const Facts& facts) const {
  return facts.Individual || op.Catalog == kPrivilegeCatalog;
}

Decision State::admittedLocked(const agentapi::Operation* op, Facts facts) {
  if (op == nullptr || !operations_.contains(op->Name) || !activeLocked()) return Decision::kDeny;
  facts.Remembered = all_ || functions_.contains(op->Name);
  facts.Individual = individual(*op, facts);
  return cspactionpolicy::Evaluate(mode_, *op, facts);
}

bool State::IsLive() {
  std::lock_guard lock(mu_);
  return activeLocked();
}

Decision State::Evaluate(const agentapi::Operation& op, const Facts& facts) {
  std::lock_guard lock(mu_);
  if (actions_ <= 0) return Decision::kDeny;
  return admittedLocked(findLocked(op.Name), facts);
}

base::Result<BeginResult> State::BeginAction(const CallBinding& binding, const Facts& facts) {
  if (!binding.Valid()) return base::Fail(ErrContinuationUnavailable);
  std::lock_guard lock(mu_);
  if (!activeLocked()) return base::Fail(ErrContinuationUnavailable);
  ActionRequestKey key;
  if (binding.IdempotencyKey.empty()) {
    key = {binding.Channel, binding.RequestID, false};
  } else {
    key = {{}, binding.IdempotencyKey, true};
  }
  if (auto found = admissions_.find(key); found != admissions_.end()) {
    CallBinding stored = found->second;
    if (key.idempotent) {
      // One idempotency key names one call on every channel of the state,
      // whatever request id carries it this time.
      stored.Channel = binding.Channel;
      stored.RequestID = binding.RequestID;
    }
    if (stored == binding) return BeginResult{};
    return base::Fail(ErrContinuationUnavailable);
  }
  const agentapi::Operation* op = findLocked(binding.Operation);
  if (op == nullptr) return base::Fail(ErrContinuationUnavailable);
  const Decision decision = actions_ <= 0 ? Decision::kDeny : admittedLocked(op, facts);
  if (decision == Decision::kDeny) return base::Fail(ErrContinuationUnavailable);
  --actions_;
  admissions_.emplace(std::move(key), binding);
  return BeginResult{
      std::make_shared<ActionAdmission>(shared_from_this(), binding, facts, decision), true};
}

void State::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  functions_.clear();
  admissions_.clear();
}

base::Result<Snapshot> State::Snapshot() {
  cspactionpolicy::Snapshot out;
  {
    std::lock_guard lock(mu_);
    if (!activeLocked() || actions_ <= 0) return base::Fail(ErrContinuationUnavailable);
    base::Result<base::Duration> remaining = limit_->RemainingChecked();
    if (!remaining) return base::Fail(ErrContinuationUnavailable);
    out.Semantics = std::string(kSemantics);
    out.Mode = mode_;
    out.Operations.assign(operations_.begin(), operations_.end());
    out.Functions.assign(functions_.begin(), functions_.end());
    out.AllActions = all_;
    out.RemainingMS = std::chrono::duration_cast<std::chrono::milliseconds>(*remaining).count();
    out.RemainingActions = actions_;
  }
  if (out.validate()) return base::Fail(ErrContinuationUnavailable);
  return out;
}

RememberedChoices State::Remembered() {
  std::lock_guard lock(mu_);
  if (!activeLocked()) return {};
  return RememberedChoices{functions_, all_};
}

base::Result<std::shared_ptr<ActionDecision>> ActionAdmission::PrepareDecision(
    const Choice& choice) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrContinuationUnavailable);
  closed_ = true;
  if (choice == kDeny) return base::Fail(ErrContinuationUnavailable);
  if (decision_ == cspactionpolicy::Decision::kConfirm && !confirmingChoice(choice))
    return base::Fail(ErrContinuationUnavailable);
  {
    // The state may have changed while the local person was asked.
    std::lock_guard stateLock(state_->mu_);
    const agentapi::Operation* op = state_->findLocked(binding_.Operation);
    if (op == nullptr) return base::Fail(ErrContinuationUnavailable);
    switch (state_->admittedLocked(op, facts_)) {
      case cspactionpolicy::Decision::kDeny:
        return base::Fail(ErrContinuationUnavailable);
      case cspactionpolicy::Decision::kConfirm:
        if (!confirmingChoice(choice)) return base::Fail(ErrContinuationUnavailable);
        if (state_->individual(*op, facts_) && choice != kOnce)
          return base::Fail(ErrContinuationUnavailable);
        break;
      case cspactionpolicy::Decision::kAllow:
        break;
    }
  }
  return std::make_shared<ActionDecision>(state_, binding_, facts_, choice);
}

void ActionAdmission::Cancel() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool ActionDecision::Consume(const CallBinding& binding, const Facts& facts) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  if (!(binding == binding_)) return false;
  Facts combined;
  combined.Active = facts.Active && facts_.Active;
  combined.Critical = facts.Critical || facts_.Critical;
  combined.MediaApproval = facts.MediaApproval || facts_.MediaApproval;
  combined.Individual = facts.Individual || facts_.Individual;
  combined.Remembered = facts.Remembered;
  std::lock_guard stateLock(state_->mu_);
  const agentapi::Operation* op = state_->findLocked(binding_.Operation);
  if (op == nullptr || choice_ == kDeny) return false;
  switch (state_->admittedLocked(op, combined)) {
    case Decision::kDeny:
      return false;
    case Decision::kAllow:
      return true;
    case Decision::kConfirm:
      break;
  }
  if (!confirmingChoice(choice_)) return false;
  if (state_->individual(*op, combined) && choice_ != kOnce) return false;
  if (choice_ == kSameFunction) state_->functions_.insert(op->Name);
  if (choice_ == kAllActions) state_->all_ = true;
  return true;
}

void ActionDecision::Cancel() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace cspactionpolicy
