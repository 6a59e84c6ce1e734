// Local authorisation and denial, bearer authentication, the terminal
// transitions and expiry.
#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspcurl/broker.h"
#include "companion/cspcurl/broker_internal.h"

namespace cspcurl {

using internal::attachmentOf;
using internal::bytesOf;
using internal::due;
using internal::equal32;
using internal::SecretArray;

base::Result<AttachmentBearer> Broker::AuthorizeLocal(const AttachmentID& id,
                                                      const LocalGrant& grant, Instant now) {
  auto granted = canonicalCapabilities(grant.Capabilities);
  if (!granted || grant.GrantVersion == 0 || base::crypto::IsAllZero(grant.ConsentRecordHash))
    return std::unexpected(ErrLocalGrant);
  const std::uint64_t nowMS = unixMS(now);
  if (reentered()) return std::unexpected(ErrReentered);
  std::lock_guard lock(mu_);
  auto it = byAttachment_.find(id);
  if (it == byAttachment_.end() || it->second.State != kAwaitingLocal ||
      !containsAll(it->second.CapabilityCeiling, *granted) || !validTime(now) ||
      nowMS < it->second.UpdatedAtMS || nowMS >= it->second.AbsoluteExpiresAtMS)
    return std::unexpected(ErrLocalAuthorizationUnavailable);
  const Record& r = it->second;
  SecretArray secret;
  random32(random_, secret.bytes);
  const Hash32 bearerHash = secretHash(secret.bytes);
  Record authorized = r;
  authorized.State = std::string(kAuthorizedAwaitingChannel);
  authorized.Version = r.Version + 1;
  authorized.EffectiveCapabilities = *granted;
  authorized.GrantVersion = grant.GrantVersion;
  authorized.ConsentRecordHash = bytesOf(grant.ConsentRecordHash);
  authorized.BearerSecretHash = bytesOf(bearerHash);
  authorized.AuthorizedAtMS = nowMS;
  authorized.UpdatedAtMS = nowMS;
  if (validateRecord(authorized)) return std::unexpected(ErrLocalAuthorizationRejected);
  if (persistence_->CompareAndSwap(r.Version, authorized))
    return std::unexpected(ErrLocalAuthorizationFailed);
  it->second = authorized;
  byBearer_[bearerHash] = id;

  AttachmentBearer b;
  b.Version = kBearerVersion;
  b.Profile = std::string(kProfile);
  b.Secret = base::EncodeBase64url(secret.bytes);
  b.AttachmentID = base::EncodeBase64url(id);
  b.EndpointID = authorized.Binding.EndpointID;
  b.Audience = authorized.Binding.Audience;
  b.Route = authorized.Binding.Route;
  b.BootGeneration = base::EncodeBase64url(authorized.Binding.BootGeneration);
  b.Capabilities = *granted;
  b.GrantVersion = grant.GrantVersion;
  b.ConsentRecordHash = base::EncodeBase64url(grant.ConsentRecordHash);
  b.IssuedAtMS = nowMS;
  b.AbsoluteExpiresAtMS = authorized.AbsoluteExpiresAtMS;
  return base::Result<AttachmentBearer>(std::move(b));
}

base::Error Broker::DenyLocal(const AttachmentID& id, Instant now) {
  const std::uint64_t nowMS = unixMS(now);
  if (reentered()) return ErrReentered;
  std::lock_guard lock(mu_);
  auto it = byAttachment_.find(id);
  if (it == byAttachment_.end() || it->second.State != kAwaitingLocal || !validTime(now) ||
      nowMS < it->second.UpdatedAtMS)
    return ErrLocalPrompt;
  return terminateLocked(kDenied, nowMS, id, it->second);
}

base::Result<Record> Broker::Authenticate(const AttachmentBearer& bearer, const Binding& serving,
                                          Instant now) {
  auto decodedSecret = decode32(bearer.Secret);
  if (!decodedSecret) return std::unexpected(ErrBearerRejected);
  SecretArray secret(*decodedSecret);
  base::Wipe(*decodedSecret);
  if (validateBinding(serving)) return std::unexpected(ErrBearerRejected);
  const Hash32 hash = secretHash(secret.bytes);
  auto id = decode32(bearer.AttachmentID);
  if (!id) return std::unexpected(ErrBearerRejected);
  const auto consentHash = decode32(bearer.ConsentRecordHash);
  const auto capabilities = canonicalCapabilities(bearer.Capabilities);

  if (reentered()) return std::unexpected(ErrReentered);
  std::lock_guard lock(mu_);
  if (serving.BootGeneration != boot_) return std::unexpected(ErrBearerRejected);
  auto cached = byAttachment_.find(*id);
  auto current =
      cached != byAttachment_.end() ? refreshLocked(*id, cached->second) : loadCurrentLocked(*id);
  if (!current) return std::unexpected(ErrBearerRejected);
  const Record& r = *current;
  auto indexed = byBearer_.find(hash);
  if (indexed == byBearer_.end() || indexed->second != *id ||
      (r.State != kAuthorizedAwaitingChannel && r.State != kConnected) ||
      !equal32(r.BearerSecretHash, hash) || r.Binding != ToBindingRecord(serving))
    return std::unexpected(ErrBearerRejected);
  if (bearer.Version != kBearerVersion || bearer.Profile != kProfile ||
      bearer.EndpointID != serving.EndpointID || bearer.Audience != serving.Audience ||
      bearer.Route != serving.Route ||
      bearer.BootGeneration != base::EncodeBase64url(serving.BootGeneration) || !consentHash ||
      !capabilities || *capabilities != r.EffectiveCapabilities ||
      bearer.GrantVersion != r.GrantVersion || !equal32(r.ConsentRecordHash, *consentHash) ||
      bearer.IssuedAtMS != r.AuthorizedAtMS || bearer.AbsoluteExpiresAtMS != r.AbsoluteExpiresAtMS)
    return std::unexpected(ErrBearerRejected);
  const std::uint64_t nowMS = unixMS(now);
  if (!validTime(now) || nowMS < r.UpdatedAtMS || nowMS >= r.AbsoluteExpiresAtMS)
    return std::unexpected(ErrBearerRejected);
  if (r.State == kConnected) return r;

  Record connected = r;
  connected.State = std::string(kConnected);
  connected.Version = r.Version + 1;
  connected.UpdatedAtMS = nowMS;
  if (validateRecord(connected)) return std::unexpected(ErrBearerActivationRejected);
  base::Error err = persistence_->CompareAndSwap(r.Version, connected);
  if (!err) {
    byAttachment_[*id] = connected;
    return connected;
  }
  // Another writer may have activated this very grant first.
  auto refreshed = refreshLocked(*id, r);
  if (base::Is(err, errCASConflict) && refreshed && refreshed->State == kConnected &&
      sameAuthorizationMaterial(*refreshed, connected))
    return *refreshed;
  return std::unexpected(ErrBearerActivationFailed);
}

base::Result<Record> Broker::refreshLocked(const AttachmentID& id, const Record& cached) {
  auto stored = persistence_->Load(id);
  if (!stored || !stored->Found || validateRecord(stored->Record) ||
      !sameImmutableRecord(cached, stored->Record)) {
    dropIndexes(cached);
    return std::unexpected(ErrDurableUnavailable);
  }
  const Record& r = byAttachment_[id] = stored->Record;
  if (isTerminal(r.State) || !currentBoot(r)) {
    dropIndexes(r);
    return std::unexpected(ErrDurableNotCurrent);
  }
  addIndexes(id, r);
  return r;
}

base::Result<Record> Broker::loadCurrentLocked(const AttachmentID& id) {
  auto stored = persistence_->Load(id);
  if (!stored || !stored->Found || validateRecord(stored->Record) ||
      attachmentOf(stored->Record) != id || isTerminal(stored->Record.State) ||
      !currentBoot(stored->Record))
    return std::unexpected(ErrDurableUnavailable);
  byAttachment_[id] = stored->Record;
  addIndexes(id, stored->Record);
  return std::move(stored->Record);
}

base::Error Broker::Revoke(const AttachmentID& id, Instant now) {
  return terminate(id, kRevoked, now);
}

base::Error Broker::terminate(const AttachmentID& id, std::string_view target, Instant now) {
  if (reentered()) return ErrReentered;
  std::lock_guard lock(mu_);
  auto it = byAttachment_.find(id);
  if (it == byAttachment_.end() || !validTime(now)) return ErrAttachmentUnavailable;
  if (isTerminal(it->second.State)) {
    dropIndexes(it->second);
    return base::Error();
  }
  return terminateLocked(target, unixMS(now), id, it->second);
}

base::Error Broker::terminateLocked(std::string_view target, std::uint64_t nowMS,
                                    const AttachmentID& id, Record current) {
  for (int attempt = 0; attempt < kMaxTerminalAttempts; ++attempt) {
    if (isTerminal(current.State)) {
      dropIndexes(current);
      byAttachment_[id] = std::move(current);
      return base::Error();
    }
    if (current.Version == std::numeric_limits<std::uint64_t>::max()) return ErrTerminalVersion;
    Record terminal = current;
    terminal.State = std::string(target);
    terminal.Version = current.Version + 1;
    terminal.UpdatedAtMS = std::max(nowMS, current.UpdatedAtMS);
    if (validateRecord(terminal)) return ErrTerminalRejected;
    base::Error err = persistence_->CompareAndSwap(current.Version, terminal);
    if (!err) {
      dropIndexes(terminal);
      byAttachment_[id] = std::move(terminal);
      return base::Error();
    }
    if (!base::Is(err, errCASConflict)) return err;
    auto stored = persistence_->Load(id);
    if (!stored || !stored->Found || validateRecord(stored->Record) ||
        !sameImmutableRecord(current, stored->Record)) {
      dropIndexes(current);
      return ErrTerminalReconciliation;
    }
    current = std::move(stored->Record);
    byAttachment_[id] = current;
  }
  return ErrTerminalContention;
}

ExpiredAttachment Broker::ExpireAttachment(const AttachmentID& id, Instant now) {
  if (base::crypto::IsAllZero(id) || !validTime(now)) return {false, ErrExpiryRejected};
  const std::uint64_t nowMS = unixMS(now);
  if (reentered()) return {false, ErrReentered};
  std::lock_guard lock(mu_);
  auto it = byAttachment_.find(id);
  if (it == byAttachment_.end()) return {false, ErrAttachmentUnavailable};
  if (isTerminal(it->second.State)) {
    dropIndexes(it->second);
    return {true, base::Error()};
  }
  if (!due(it->second, nowMS)) return {false, base::Error()};
  if (base::Error err = terminateLocked(kExpired, nowMS, id, it->second)) return {false, err};
  return {true, base::Error()};
}

ExpiryPass Broker::ExpireAttachments(Instant now) {
  if (!validTime(now)) return {{}, ErrExpiryTime};
  if (reentered()) return {{}, ErrReentered};
  std::lock_guard lock(mu_);
  return expireLocked(unixMS(now));
}

ExpiryPass Broker::expireLocked(std::uint64_t nowMS) {
  ExpiryPass pass;
  for (auto& [id, r] : byAttachment_) {
    if (isTerminal(r.State) || !due(r, nowMS)) continue;
    // The transition replaces this entry's value, never the map's shape.
    if (base::Error err = terminateLocked(kExpired, nowMS, id, r)) {
      pass.Err = err;
      return pass;
    }
    pass.Expired.push_back(id);
  }
  return pass;
}

std::pair<std::size_t, base::Error> Broker::Expire(Instant now) {
  auto pass = ExpireAttachments(now);
  return {pass.Expired.size(), pass.Err};
}

}  // namespace cspcurl
