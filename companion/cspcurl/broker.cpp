// Construction, issue, publication and redemption.
#include "companion/cspcurl/broker.h"

#include <algorithm>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspcurl/broker_internal.h"

namespace cspcurl {

using internal::attachmentOf;
using internal::bytesOf;
using internal::equal32;
using internal::SecretArray;

bool retentionExpired(const Record& r, std::uint64_t nowMS) {
  return isTerminal(r.State) && nowMS > r.UpdatedAtMS &&
         nowMS - r.UpdatedAtMS > kTerminalRetentionMS;
}

bool sameAuthorizationMaterial(const Record& a, const Record& b) {
  return a.EffectiveCapabilities == b.EffectiveCapabilities && a.GrantVersion == b.GrantVersion &&
         a.AuthorizedAtMS == b.AuthorizedAtMS &&
         equal32(a.ConsentRecordHash, b.ConsentRecordHash) &&
         equal32(a.BearerSecretHash, b.BearerSecretHash);
}

base::Result<std::unique_ptr<Broker>> Broker::New(std::shared_ptr<Persistence> persistence,
                                                  const BootGeneration& currentBoot) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return NewAt(std::move(persistence), now, currentBoot);
}

base::Result<std::unique_ptr<Broker>> Broker::NewAt(std::shared_ptr<Persistence> persistence,
                                                    Instant now, const BootGeneration& currentBoot,
                                                    base::Random& random) {
  if (!persistence || base::crypto::IsAllZero(currentBoot) || !validTime(now))
    return std::unexpected(ErrBrokerArguments);
  const std::uint64_t nowMS = unixMS(now);
  const auto wall = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(nowMS));
  std::unique_ptr<Broker> b(new Broker(std::move(persistence), currentBoot, random));
  // A deletion cut off before its collection left its tombstones behind.
  if (base::Error err = b->persistence_->CollectTombstones(wall)) return std::unexpected(err);
  auto records = b->persistence_->LoadAll();
  if (!records) return std::unexpected(records.error());
  std::vector<Record> retired;
  for (auto& stored : *records) {
    if (validateRecord(stored)) return std::unexpected(ErrPersistedState);
    if (retentionExpired(stored, nowMS)) {
      retired.push_back(std::move(stored));
      continue;
    }
    auto r = b->invalidateForeignBoot(std::move(stored), nowMS);
    if (!r) return std::unexpected(r.error());
    const AttachmentID id = attachmentOf(*r);
    if (b->byAttachment_.contains(id)) return std::unexpected(ErrDuplicateAttachment);
    b->byAttachment_.emplace(id, *r);
    if (r->State == kIssued &&
        !b->byDescriptor_.emplace(first32(r->DescriptorSecretHash), id).second)
      return std::unexpected(ErrDuplicateDescriptor);
    if (r->BearerSecretHash.size() == 32 && !isTerminal(r->State) &&
        !b->byBearer_.emplace(first32(r->BearerSecretHash), id).second)
      return std::unexpected(ErrDuplicateBearer);
  }
  if (!retired.empty()) {
    if (base::Error err = b->persistence_->DeleteTerminal(retired, wall))
      return std::unexpected(err);
  }
  std::lock_guard lock(b->mu_);
  auto pass = b->expireLocked(nowMS);
  if (pass.Err) return std::unexpected(pass.Err);
  return b;
}

base::Error Broker::retireTerminalLocked(std::uint64_t nowMS) {
  // Ended attachments the cache keeps without their records go once nothing
  // can refer to them any more.
  std::erase_if(unstored_, [&](const AttachmentID& id) {
    auto it = byAttachment_.find(id);
    if (it != byAttachment_.end() && !retentionExpired(it->second, nowMS)) return false;
    if (it != byAttachment_.end()) byAttachment_.erase(it);
    return true;
  });
  std::vector<const Record*> stored;
  for (const auto& [id, r] : byAttachment_)
    if (isTerminal(r.State) && !unstored_.contains(id)) stored.push_back(&r);
  if (stored.size() < kMaxStoredTerminal) return base::Error();
  // Newest first; the identifier orders equal times.
  std::sort(stored.begin(), stored.end(), [](const Record* a, const Record* b) {
    if (a->UpdatedAtMS != b->UpdatedAtMS) return a->UpdatedAtMS > b->UpdatedAtMS;
    return first32(a->AttachmentID) > first32(b->AttachmentID);
  });
  std::vector<Record> retired;
  for (std::size_t i = kStoredTerminalKept; i < stored.size(); ++i) retired.push_back(*stored[i]);
  const auto wall = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(nowMS));
  base::Error err = persistence_->DeleteTerminal(retired, wall);
  for (const Record& r : retired) {
    const AttachmentID id = attachmentOf(r);
    // After a failure, the batches before it are gone all the same.
    if (err) {
      auto loaded = persistence_->Load(id);
      if (!loaded || loaded->Found) continue;
    }
    if (retentionExpired(r, nowMS))
      byAttachment_.erase(id);
    else
      unstored_.insert(id);
  }
  return err;
}

bool Broker::reentered() const { return publishing_.load() == std::this_thread::get_id(); }

bool Broker::currentBoot(const Record& r) const {
  return r.Binding.BootGeneration.size() == 16 &&
         std::equal(boot_.begin(), boot_.end(), r.Binding.BootGeneration.begin());
}

void Broker::dropIndexes(const Record& r) {
  byDescriptor_.erase(first32(r.DescriptorSecretHash));
  if (r.BearerSecretHash.size() == 32) byBearer_.erase(first32(r.BearerSecretHash));
}

void Broker::addIndexes(const AttachmentID& id, const Record& r) {
  if (r.State == kIssued) byDescriptor_[first32(r.DescriptorSecretHash)] = id;
  if (r.BearerSecretHash.size() == 32) byBearer_[first32(r.BearerSecretHash)] = id;
}

base::Result<Record> Broker::invalidateForeignBoot(Record r, std::uint64_t nowMS) {
  for (int attempt = 0; attempt < kMaxTerminalAttempts; ++attempt) {
    if (isTerminal(r.State) || currentBoot(r)) return r;
    Record revoked = r;
    revoked.State = std::string(kRevoked);
    revoked.Version = r.Version + 1;
    revoked.UpdatedAtMS = std::max(nowMS, r.UpdatedAtMS);
    if (validateRecord(revoked)) return std::unexpected(ErrForeignBootRejected);
    base::Error err = persistence_->CompareAndSwap(r.Version, revoked);
    if (!err) return revoked;
    if (!base::Is(err, errCASConflict)) return std::unexpected(err);
    auto stored = persistence_->Load(attachmentOf(r));
    if (!stored || !stored->Found || validateRecord(stored->Record) ||
        !sameImmutableRecord(r, stored->Record))
      return std::unexpected(ErrForeignBootFailed);
    r = std::move(stored->Record);
  }
  return std::unexpected(ErrForeignBootContention);
}

base::Result<Descriptor> Broker::Issue(const IssueRequest& request, Instant now) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const Binding& binding = request.Binding;
  if (validateBinding(binding) || binding.BootGeneration != boot_ || !validTime(now) ||
      !(request.RedeemBy > now) || request.RedeemBy > now + seconds(300) ||
      !(request.AbsoluteExpiresAt > request.RedeemBy) || request.AbsoluteExpiresAt > now + hours(8))
    return std::unexpected(ErrIssueRequest);
  auto requested = canonicalCapabilities(request.RequestedCapabilities);
  if (!requested) return std::unexpected(requested.error());
  auto ceiling = canonicalCapabilities(request.CapabilityCeiling);
  if (!ceiling || !containsAll(*ceiling, *requested)) return std::unexpected(ErrCapabilityCeiling);

  SecretArray secret;
  random32(random_, secret.bytes);
  AttachmentID id{};
  random32(random_, id);

  Descriptor d;
  d.Version = kDescriptorVersion;
  d.Profile = std::string(kProfile);
  d.AttachmentID = base::EncodeBase64url(id);
  d.IdentityKind = std::string(kIdentityKind);
  d.EndpointID = binding.EndpointID;
  d.SPKIPin = binding.SPKIPin;
  d.Audience = binding.Audience;
  d.Route = binding.Route;
  d.RequestedCapabilities = *requested;
  d.CapabilityCeiling = *ceiling;
  d.IssuedAtMS = unixMS(now);
  d.RedeemByMS = unixMS(request.RedeemBy);
  d.AbsoluteExpiresAtMS = unixMS(request.AbsoluteExpiresAt);
  d.BootGeneration = base::EncodeBase64url(binding.BootGeneration);
  // The digest leaves the secret out, so the secret joins the descriptor last.
  auto digest = descriptorDigest(d);
  if (!digest) return std::unexpected(digest.error());

  const Hash32 secretHashValue = secretHash(secret.bytes);
  Record r;
  r.Domain = std::string(kRecordDomain);
  r.AttachmentID = bytesOf(id);
  r.DescriptorSecretHash = bytesOf(secretHashValue);
  r.DescriptorDigest = bytesOf(*digest);
  r.Binding = ToBindingRecord(binding);
  r.RequestedCapabilities = *requested;
  r.CapabilityCeiling = *ceiling;
  r.IssuedAtMS = d.IssuedAtMS;
  r.RedeemByMS = d.RedeemByMS;
  r.AbsoluteExpiresAtMS = d.AbsoluteExpiresAtMS;
  r.State = std::string(kIssued);
  r.Version = 1;
  r.UpdatedAtMS = r.IssuedAtMS;
  if (validateRecord(r)) return std::unexpected(ErrDescriptorState);

  if (reentered()) return std::unexpected(ErrReentered);
  std::lock_guard lock(mu_);
  if (byAttachment_.contains(id)) return std::unexpected(ErrIdentityCollision);
  if (byDescriptor_.contains(secretHashValue)) return std::unexpected(ErrAuthorityCollision);
  if (base::Error err = retireTerminalLocked(d.IssuedAtMS)) return std::unexpected(err);
  if (base::Error err = persistence_->Create(r)) return std::unexpected(err);
  byAttachment_.emplace(id, std::move(r));
  byDescriptor_.emplace(secretHashValue, id);
  d.Secret = base::EncodeBase64url(secret.bytes);
  return base::Result<Descriptor>(std::move(d));
}

base::Error Broker::CommitIssued(const AttachmentID& id, std::uint64_t expectedVersion,
                                 const Hash32& digest, Instant now, const PublishStep& publish) {
  if (base::crypto::IsAllZero(id) || expectedVersion == 0 || base::crypto::IsAllZero(digest) ||
      !validTime(now) || !publish)
    return ErrCommitRejected;
  const std::uint64_t nowMS = unixMS(now);
  if (reentered()) return ErrReentered;
  std::lock_guard lock(mu_);
  auto it = byAttachment_.find(id);
  if (it == byAttachment_.end()) return ErrNotPublishable;
  const Record& r = it->second;
  if (r.State != kIssued || r.Version != expectedVersion || !equal32(r.DescriptorDigest, digest) ||
      nowMS < r.UpdatedAtMS || nowMS >= r.RedeemByMS)
    return ErrNotPublishable;
  // Cleared however the step ends, so that this thread is not refused later.
  struct Publishing {
    std::atomic<std::thread::id>& slot;
    explicit Publishing(std::atomic<std::thread::id>& s) : slot(s) {
      slot.store(std::this_thread::get_id());
    }
    ~Publishing() { slot.store(std::thread::id()); }
  } publishing(publishing_);
  return publish();
}

base::Result<AttachmentID> Broker::Redeem(const Descriptor& descriptor, const Binding& serving,
                                          Instant now) {
  auto decodedSecret = decode32(descriptor.Secret);
  if (!decodedSecret) return std::unexpected(ErrDescriptorUnavailable);
  SecretArray secret(*decodedSecret);
  base::Wipe(*decodedSecret);
  if (validateBinding(serving)) return std::unexpected(ErrDescriptorUnavailable);
  const Hash32 hash = secretHash(secret.bytes);
  auto digest = descriptorDigest(descriptor);
  auto boot = decode16(descriptor.BootGeneration);
  if (!digest || !boot || *boot != serving.BootGeneration || *boot != boot_ ||
      descriptor.Version != kDescriptorVersion || descriptor.Profile != kProfile ||
      descriptor.IdentityKind != kIdentityKind)
    return std::unexpected(ErrDescriptorUnavailable);
  auto id = decode32(descriptor.AttachmentID);
  if (!id) return std::unexpected(ErrDescriptorUnavailable);

  if (reentered()) return std::unexpected(ErrReentered);
  std::lock_guard lock(mu_);
  auto indexed = byDescriptor_.find(hash);
  if (indexed == byDescriptor_.end() || indexed->second != *id)
    return std::unexpected(ErrDescriptorUnavailable);
  auto it = byAttachment_.find(*id);
  if (it == byAttachment_.end() || it->second.State != kIssued)
    return std::unexpected(ErrDescriptorUnavailable);
  const Record& r = it->second;
  if (!equal32(r.DescriptorSecretHash, hash) || !equal32(r.DescriptorDigest, *digest) ||
      r.Binding != ToBindingRecord(serving) || descriptor.EndpointID != serving.EndpointID ||
      descriptor.SPKIPin != serving.SPKIPin || descriptor.Audience != serving.Audience ||
      descriptor.Route != serving.Route)
    return std::unexpected(ErrDescriptorUnavailable);
  const std::uint64_t nowMS = unixMS(now);
  if (!validTime(now) || nowMS < r.UpdatedAtMS || nowMS >= r.RedeemByMS)
    return std::unexpected(ErrDescriptorUnavailable);
  Record redeemed = r;
  redeemed.State = std::string(kAwaitingLocal);
  redeemed.Version = r.Version + 1;
  redeemed.UpdatedAtMS = nowMS;
  if (validateRecord(redeemed)) return std::unexpected(ErrDescriptorTransition);
  if (persistence_->CompareAndSwap(r.Version, redeemed))
    return std::unexpected(ErrDescriptorUnavailable);
  it->second = std::move(redeemed);
  byDescriptor_.erase(hash);
  return *id;
}

std::pair<Record, bool> Broker::StatusLocal(const AttachmentID& id) const {
  if (reentered()) return {Record{}, false};
  std::lock_guard lock(mu_);
  auto it = byAttachment_.find(id);
  if (it == byAttachment_.end()) return {Record{}, false};
  return {it->second, true};
}

}  // namespace cspcurl
