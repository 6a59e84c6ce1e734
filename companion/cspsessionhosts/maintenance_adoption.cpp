// The adoption of a bound maintenance continuation by its attachment's first
// committed application channel, and the carried-over action policy.
#include <algorithm>
#include <type_traits>

#include "companion/cspapplicationlink/action_policy.h"
#include "companion/cspcompanionrecords/maintenance_destination.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"

namespace cspsessionhosts {

static_assert(
    std::is_same_v<maintenanceActionConfirmation, cspapplicationlink::LocalActionConfirmation>);

namespace {

std::function<bool()> whileOpen(const base::Context& policyCtx) {
  return [policyCtx] { return !policyCtx.Done(); };
}

}  // namespace

base::Result<std::shared_ptr<cspapplicationlink::ActionPolicy>>
maintenanceContinuationStore::policyForBinding(
    const base::Context& ctx, const base::Context& policyCtx, std::function<base::WallTime()> clock,
    cspapplicationlink::LocalActionConfirmation confirm,
    const attachsupervisor::CommittedApplicationBinding& binding) {
  const auto& snapshot = binding.Snapshot;
  std::shared_ptr<maintenanceContinuation> c;
  std::array<std::uint8_t, 32> channel{};
  {
    std::unique_lock lock(mu_);
    auto it = attachments_.find(binding.AttachmentID.bytes());
    if (it == attachments_.end()) return std::shared_ptr<cspapplicationlink::ActionPolicy>();
    c = it->second;
    if (closed_ || c->retired || !clock || ctx.Done() || policyCtx.Done() ||
        binding.ChannelID.IsZero() || !(binding.AttachmentID == snapshot.AttachmentID) ||
        snapshot.EffectiveGrantHash != c->consent.GrantHash ||
        snapshot.GrantVersion != c->consent.GrantVersion ||
        snapshot.AuthorizationExpiry != c->consent.AuthorizationExpiry || c->adopting)
      return base::Fail(ErrMaintenanceContinuationUnavailable);
    auto digest = base::FromHex(cspcompanionrecords::maintenanceDestinationDigest(binding));
    if (!digest || digest->size() != 32 ||
        std::ranges::all_of(*digest, [](std::uint8_t b) { return b == 0; }))
      return base::Fail(ErrMaintenanceContinuationUnavailable);
    std::ranges::copy(*digest, channel.begin());

    if (c->adopted) {
      if (c->consentHash != snapshot.ConsentRecordHash ||
          c->boot != snapshot.BootGeneration.bytes())
        return base::Fail(ErrMaintenanceContinuationUnavailable);
      auto state = c->state;
      lock.unlock();
      auto policy =
          cspapplicationlink::NewActionPolicy(state, localAccessApplicationSnapshot(snapshot),
                                              channel, clock, whileOpen(policyCtx), confirm);
      if (!policy) return base::Fail(ErrMaintenanceContinuationUnavailable);
      return *policy;
    }
    c->adopting = true;
  }

  // Outside the lock: the source's claim, the state and the policy.
  std::shared_ptr<cspactionpolicy::State> state;
  std::shared_ptr<cspapplicationlink::ActionPolicy> policy;
  if (!claim(ctx, c, "adoption", base::ToHex(channel))) {
    std::weak_ptr<maintenanceContinuation> weak = c;
    auto live = [this, weak] {
      auto held = weak.lock();
      std::lock_guard lock(mu_);
      return held && !closed_ && !held->retired && held->adopted;
    };
    // Only this computer's own record of remembered choices counts, and for
    // a continuation it has none: every confirmable action is asked here.
    auto made =
        cspactionpolicy::NewState(c->limit, live, c->policy, cspactionpolicy::RememberedChoices{});
    if (made) {
      state = *made;
      auto p = cspapplicationlink::NewActionPolicy(state, localAccessApplicationSnapshot(snapshot),
                                                   channel, clock, whileOpen(policyCtx), confirm);
      if (p) policy = *p;
    }
  }

  std::lock_guard lock(mu_);
  c->adopting = false;
  auto remaining = c->limit->RemainingChecked();
  if (!policy || closed_ || c->retired || c->adopted || !remaining ||
      *remaining < base::Duration(1) || c->owner.Done() || ctx.Done() || policyCtx.Done() ||
      !sourceHoldsLocked(c))
    return base::Fail(ErrMaintenanceContinuationUnavailable);
  c->state = state;
  c->adopted = true;
  c->consentHash = snapshot.ConsentRecordHash;
  c->boot = snapshot.BootGeneration.bytes();
  return policy;
}

}  // namespace cspsessionhosts
