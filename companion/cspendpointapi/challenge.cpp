#include "companion/cspendpointapi/challenge.h"

#include <vector>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/encoding.h"

namespace cspendpointapi {
namespace {

bool zero(base::ByteView v) { return base::crypto::IsAllZero(v); }

// Whether `now` has reached the challenge's end (both set).
bool expired(base::WallTime expiresAt, base::WallTime now) { return !(now < expiresAt); }

}  // namespace

bool validateBinding(const Binding& b) {
  return !zero(b.AttachmentID) && !zero(b.BootGeneration) && b.GrantVersion >= 1 &&
         b.GrantVersion <= kMaxSafeInteger && !zero(b.EffectiveGrantHash) &&
         !zero(b.ChannelSlotID) && b.ChannelGeneration >= 1 &&
         b.ChannelGeneration <= kMaxSafeInteger;
}

bool validToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  auto bytes = base::DecodeBase64urlStrict(token, 32);
  return bytes && bytes->size() == 32;
}

std::shared_ptr<ChallengeRegistry> NewChallengeRegistry() {
  return NewChallengeRegistry(base::SystemRandom());
}

std::shared_ptr<ChallengeRegistry> NewChallengeRegistry(base::Random& random) {
  return std::make_shared<ChallengeRegistry>(random);
}

ChallengeRegistry::channelKey ChallengeRegistry::keyOf(const Binding& b) {
  return channelKey{b.AttachmentID, b.BootGeneration, b.ChannelSlotID, b.ChannelGeneration};
}

void ChallengeRegistry::pruneLocked(base::WallTime now) {
  for (auto key = byKey_.begin(); key != byKey_.end();) {
    std::erase_if(key->second,
                  [&](const auto& entry) { return expired(entry.second->expiresAt, now); });
    key = key->second.empty() ? byKey_.erase(key) : std::next(key);
  }
}

std::shared_ptr<ChallengeRegistry::challengeState> ChallengeRegistry::lookupLocked(
    const Binding& binding, std::string_view token) {
  auto key = byKey_.find(keyOf(binding));
  if (key == byKey_.end()) return nullptr;
  auto found = key->second.find(token);
  if (found == key->second.end() || !(found->second->binding == binding)) return nullptr;
  return found->second;
}

void ChallengeRegistry::removeLocked(const channelKey& key, std::string_view token,
                                     const challengeState* state) {
  auto tokens = byKey_.find(key);
  if (tokens == byKey_.end()) return;
  auto found = tokens->second.find(token);
  if (found == tokens->second.end() || (state && found->second.get() != state)) return;
  tokens->second.erase(found);
  if (tokens->second.empty()) byKey_.erase(tokens);
}

base::Result<std::string> ChallengeRegistry::Issue(const Binding& binding,
                                                   std::uint64_t catalogVersion,
                                                   const Digest32& catalogDigest,
                                                   const Digest32& epoch, std::uint64_t sequence,
                                                   base::WallTime now) {
  if (!validateBinding(binding) || catalogVersion > kMaxSafeInteger || zero(catalogDigest) ||
      zero(epoch) || sequence == 0 || sequence > kMaxSafeInteger || now.IsZero())
    return base::Fail(ErrChallengeRequest);
  auto expiresAt = now.Add(kChallengeLifetime);
  if (!expiresAt) return base::Fail(ErrChallengeRequest);

  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto fence =
      retirements_.find(retirementKey{binding.AttachmentID, binding.BootGeneration, epoch});
  if (fence != retirements_.end() && fence->second->Through >= sequence)
    return base::Fail(ErrChallengeExpired);
  const channelKey key = keyOf(binding);
  std::size_t consumed = 0, unconsumed = 0;
  if (auto tokens = byKey_.find(key); tokens != byKey_.end())
    for (const auto& [_, state] : tokens->second) ++(state->consumed ? consumed : unconsumed);
  if (unconsumed >= kMaxUnconsumedChallenges || consumed >= kMaxConsumedChallenges)
    return base::Fail(ErrChallengeCapacity);

  std::array<std::uint8_t, 32> raw{};
  random_->Fill(raw);
  std::string token = base::EncodeBase64url(raw);
  base::Wipe(raw);

  tokenMap& tokens = byKey_[key];
  if (tokens.contains(token)) return base::Fail(ErrChallengeCollision);
  auto state = std::make_shared<challengeState>();
  state->binding = binding;
  state->catalogVersion = catalogVersion;
  state->catalogDigest = catalogDigest;
  state->epoch = epoch;
  state->sequence = sequence;
  state->expiresAt = *expiresAt;
  tokens.emplace(token, std::move(state));
  return token;
}

base::Result<std::unique_ptr<Delivery>> ChallengeRegistry::PrepareChecked(const Binding& binding,
                                                                          std::string_view token,
                                                                          base::WallTime now,
                                                                          Check validate) {
  if (!validateBinding(binding) || !validToken(token) || now.IsZero())
    return base::Fail(ErrDeliveryRejected);
  {
    std::lock_guard lock(mu_);
    pruneLocked(now);
    auto state = lookupLocked(binding, token);
    if (!state || state->prepared || state->delivered) return base::Fail(ErrDeliveryUnavailable);
    state->prepared = true;
  }
  return std::make_unique<Delivery>(shared_from_this(), binding, std::string(token),
                                    std::move(validate));
}

Delivery::Delivery(std::shared_ptr<ChallengeRegistry> registry, Binding binding, std::string token,
                   Check validate)
    : registry_(std::move(registry)),
      binding_(binding),
      token_(std::move(token)),
      validate_(std::move(validate)) {}

base::Error Delivery::Commit() {
  std::lock_guard lock(mu_);
  if (committed_) return {};
  if (aborted_) return ErrDeliveryAborted;
  ChallengeRegistry& r = *registry_;
  std::shared_ptr<ChallengeRegistry::challengeState> state;
  {
    std::lock_guard registryLock(r.mu_);
    state = r.lookupLocked(binding_, token_);
  }
  if (!state) return ErrDeliveryCommitRejected;
  std::lock_guard finalLock(state->finalMu);
  if (validate_)
    if (base::Error err = validate_()) return err;
  std::lock_guard registryLock(r.mu_);
  if (r.lookupLocked(binding_, token_) != state || !state->prepared || state->delivered)
    return ErrDeliveryCommitRejected;
  state->delivered = true;
  committed_ = true;
  return {};
}

void Delivery::Abort() {
  std::lock_guard lock(mu_);
  if (committed_ || aborted_) return;
  {
    std::lock_guard registryLock(registry_->mu_);
    registry_->removeLocked(ChallengeRegistry::keyOf(binding_), token_, nullptr);
  }
  aborted_ = true;
}

base::Error ChallengeRegistry::CommitConfirmation(const Binding& binding, std::string_view token,
                                                  std::uint64_t catalogVersion,
                                                  const Digest32& catalogDigest, base::WallTime now,
                                                  Check check) {
  if (!validateBinding(binding) || !validToken(token) || catalogVersion > kMaxSafeInteger ||
      zero(catalogDigest) || now.IsZero())
    return ErrConfirmationRejected;
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto state = lookupLocked(binding, token);
  if (!state || !state->delivered || state->catalogVersion != catalogVersion ||
      !base::crypto::ConstantTimeEqual(state->catalogDigest, catalogDigest))
    return ErrConfirmationRejected;
  if (check)
    if (base::Error err = check()) return err;
  removeLocked(keyOf(binding), token, state.get());
  return {};
}

base::Error ChallengeRegistry::CommitOperation(const Binding& binding, std::string_view token,
                                               std::uint64_t catalogVersion,
                                               const Digest32& catalogDigest, const Digest32& epoch,
                                               std::uint64_t sequence,
                                               const Digest32& receiptKeyDigest,
                                               const Digest32& operationDigest, base::WallTime now,
                                               const WallClock& clock, const Check& commit) {
  if (!validateBinding(binding) || !validToken(token) || catalogVersion > kMaxSafeInteger ||
      zero(catalogDigest) || zero(epoch) || sequence == 0 || sequence > kMaxSafeInteger ||
      zero(receiptKeyDigest) || zero(operationDigest) || now.IsZero() || !clock || !commit)
    return ErrConfirmationRejected;
  std::shared_ptr<challengeState> state;
  {
    std::lock_guard lock(mu_);
    pruneLocked(now);
    state = lookupLocked(binding, token);
    if (!state || !state->delivered || state->catalogVersion != catalogVersion ||
        !base::crypto::ConstantTimeEqual(state->catalogDigest, catalogDigest) ||
        !base::crypto::ConstantTimeEqual(state->epoch, epoch) || state->sequence != sequence ||
        state->inFlight)
      return ErrConfirmationRejected;
    // A consumed challenge takes only a replay of the operation that consumed it.
    if (state->consumed &&
        (!base::crypto::ConstantTimeEqual(state->receiptKeyDigest, receiptKeyDigest) ||
         !base::crypto::ConstantTimeEqual(state->operationDigest, operationDigest)))
      return ErrConfirmationRejected;
    state->inFlight = true;
  }
  base::Error committed = commit();
  const base::WallTime after = clock();
  std::lock_guard lock(mu_);
  const bool same = lookupLocked(binding, token) == state;
  if (!same || !state->inFlight || after.IsZero() || !(after < state->expiresAt)) {
    if (same) state->inFlight = false;
    return ErrChallengeExpired;
  }
  state->inFlight = false;
  if (committed) return committed;
  if (state->consumed) {
    if (!base::crypto::ConstantTimeEqual(state->receiptKeyDigest, receiptKeyDigest) ||
        !base::crypto::ConstantTimeEqual(state->operationDigest, operationDigest))
      return ErrConfirmationRejected;
    return {};
  }
  state->consumed = true;
  state->receiptKeyDigest = receiptKeyDigest;
  state->operationDigest = operationDigest;
  return {};
}

base::Error ChallengeRegistry::FinalizeOperation(const Binding& binding, std::string_view token,
                                                 const Digest32& receiptKeyDigest,
                                                 const Digest32& operationDigest,
                                                 base::WallTime now, const Check& finalize) {
  if (!validateBinding(binding) || !validToken(token) || zero(receiptKeyDigest) ||
      zero(operationDigest) || now.IsZero() || !finalize)
    return ErrChallengeExpired;
  std::shared_ptr<challengeState> state;
  {
    std::lock_guard lock(mu_);
    state = lookupLocked(binding, token);
  }
  if (!state) return ErrChallengeExpired;
  std::lock_guard finalLock(state->finalMu);
  {
    std::lock_guard lock(mu_);
    pruneLocked(now);
    if (lookupLocked(binding, token) != state || !state->delivered || !state->consumed ||
        state->inFlight ||
        !base::crypto::ConstantTimeEqual(state->receiptKeyDigest, receiptKeyDigest) ||
        !base::crypto::ConstantTimeEqual(state->operationDigest, operationDigest) ||
        !(now < state->expiresAt))
      return ErrChallengeExpired;
  }
  return finalize();
}

void ChallengeRegistry::CloseChannel(const Binding& binding) {
  if (!validateBinding(binding)) return;
  tokenMap removed;
  {
    std::lock_guard lock(mu_);
    auto key = byKey_.find(keyOf(binding));
    if (key == byKey_.end()) return;
    removed = std::move(key->second);
    byKey_.erase(key);
  }
  // Wait for whatever already runs on them.
  for (auto& [_, state] : removed) std::lock_guard wait(state->finalMu);
}

void ChallengeRegistry::InvalidateCatalog(const std::array<std::uint8_t, 32>& attachment,
                                          const std::array<std::uint8_t, 16>& boot,
                                          std::uint64_t catalogVersion,
                                          const Digest32& catalogDigest) {
  if (zero(attachment) || zero(boot) || catalogVersion > kMaxSafeInteger || zero(catalogDigest))
    return;
  std::lock_guard lock(mu_);
  for (auto key = byKey_.begin(); key != byKey_.end();) {
    if (key->first.Attachment != attachment || key->first.Boot != boot) {
      ++key;
      continue;
    }
    std::erase_if(key->second, [&](const auto& entry) {
      return entry.second->catalogVersion != catalogVersion ||
             !base::crypto::ConstantTimeEqual(entry.second->catalogDigest, catalogDigest);
    });
    key = key->second.empty() ? byKey_.erase(key) : std::next(key);
  }
}

void ChallengeRegistry::releaseRetirement(const retirementKey& key,
                                          const std::shared_ptr<retirementFence>& fence) {
  std::lock_guard lock(mu_);
  auto found = retirements_.find(key);
  if (found == retirements_.end() || found->second != fence || fence->Users == 0) return;
  if (--fence->Users == 0) retirements_.erase(found);
}

base::Result<std::function<void()>> ChallengeRegistry::InvalidateThrough(
    const std::array<std::uint8_t, 32>& attachment, const std::array<std::uint8_t, 16>& boot,
    const Digest32& epoch, std::uint64_t through, const Check& check) {
  if (zero(attachment) || zero(boot) || zero(epoch) || through == 0)
    return base::Fail(ErrChallengeExpired);
  struct reference {
    channelKey key;
    std::string token;
    std::shared_ptr<challengeState> state;
  };
  const retirementKey rkey{attachment, boot, epoch};
  std::shared_ptr<retirementFence> fence;
  std::vector<reference> selected;
  {
    std::lock_guard lock(mu_);
    auto& slot = retirements_[rkey];
    if (!slot) slot = std::make_shared<retirementFence>();
    fence = slot;
    ++fence->Users;
    if (fence->Through < through) fence->Through = through;
    for (const auto& [key, tokens] : byKey_) {
      if (key.Attachment != attachment || key.Boot != boot) continue;
      for (const auto& [token, state] : tokens)
        if (base::crypto::ConstantTimeEqual(state->epoch, epoch) && state->sequence <= through)
          selected.push_back(reference{key, token, state});
    }
  }
  auto once = std::make_shared<std::once_flag>();
  auto self = shared_from_this();
  std::function<void()> release = [self, once, rkey, fence] {
    std::call_once(*once, [&] { self->releaseRetirement(rkey, fence); });
  };
  for (const reference& ref : selected) {
    std::lock_guard finalLock(ref.state->finalMu);
    if (check) {
      if (base::Error err = check()) {
        release();
        return base::Fail(err);
      }
    }
    std::lock_guard lock(mu_);
    removeLocked(ref.key, ref.token, ref.state.get());
  }
  return release;
}

}  // namespace cspendpointapi
