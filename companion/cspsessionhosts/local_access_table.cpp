#include "companion/cspsessionhosts/local_access_table.h"

#include <algorithm>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/local_media_handover.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {

using csplocalaccess::ErrSessionPolicyUnavailable;

namespace {

bool allZero(base::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

template <std::size_t N>
void appendBytes(std::string& out, const std::array<std::uint8_t, N>& a) {
  out.append(reinterpret_cast<const char*>(a.data()), N);
}

void appendU64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::int64_t localAccessMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms ? *ms : 0;
}

cspcompanionrecords::LocalAccessKey localAccessKey(const csploginflow::OfferSummary& summary,
                                                   const CooperativeCandidateOverview& candidate) {
  cspcompanionrecords::LocalAccessKey k;
  k.attachment = attachsupervisor::AttachmentID(summary.AttachmentID);
  k.slot = attachsupervisor::ChannelSlotID(summary.ChannelSlotID);
  k.consent = candidate.ConsentRecordHash;
  k.grant = candidate.EffectiveGrantHash;
  k.boot = attachsupervisor::BootGeneration(candidate.BootGeneration);
  k.generation = summary.Generation;
  k.grantVersion = candidate.GrantVersion;
  k.expiryMS = localAccessMillis(candidate.AuthorizationExpiry);
  return k;
}

bool wellFormed(const cspcompanionrecords::LocalAccessKey& k) {
  return !k.attachment.IsZero() && !k.slot.IsZero() && !allZero(k.consent) && !allZero(k.grant) &&
         !k.boot.IsZero() && k.generation != 0 && k.grantVersion != 0 && k.expiryMS >= 1;
}

bool sameChannel(const cspcompanionrecords::LocalAccessKey& a,
                 const cspcompanionrecords::LocalAccessKey& b) {
  cspcompanionrecords::LocalAccessKey x = a, y = b;
  x.generation = y.generation = 0;
  return x == y;
}

bool sameAttachmentGrant(const cspcompanionrecords::LocalAccessKey& a,
                         const cspcompanionrecords::LocalAccessKey& b) {
  cspcompanionrecords::LocalAccessKey x = a, y = b;
  x.generation = y.generation = 0;
  x.slot = y.slot = attachsupervisor::ChannelSlotID();
  return x == y;
}

std::string localAccessMapKey(const cspcompanionrecords::LocalAccessKey& k) {
  std::string out;
  out.reserve(168);
  appendBytes(out, k.attachment.bytes());
  appendBytes(out, k.slot.bytes());
  appendBytes(out, k.consent);
  appendBytes(out, k.grant);
  appendBytes(out, k.boot.bytes());
  appendU64(out, k.generation);
  appendU64(out, k.grantVersion);
  appendU64(out, static_cast<std::uint64_t>(k.expiryMS));
  return out;
}

cspapplication::BindingSnapshot localAccessApplicationSnapshot(
    const attachsupervisor::BindingSnapshot& b) {
  cspapplication::BindingSnapshot s;
  s.AttachmentID = b.AttachmentID.bytes();
  s.GrantVersion = b.GrantVersion;
  s.ConsentRecordHash = b.ConsentRecordHash;
  s.EffectiveGrantHash = b.EffectiveGrantHash;
  s.BootGeneration = b.BootGeneration.bytes();
  s.ChannelSlotID = b.ChannelSlotID.bytes();
  s.ChannelGeneration = b.ChannelGeneration;
  s.AuthorizationExpiry = b.AuthorizationExpiry;
  return s;
}

localAccessTable::localAccessTable(const SessionHostRuntime& runtime, base::ContinuousClock& clock)
    : runtime_(runtime), clock_(clock) {}

localAccessTable::~localAccessTable() = default;

void localAccessTable::pruneLocked(base::WallTime now) {
  for (auto it = records_.begin(); it != records_.end();) {
    record& r = *it->second;
    base::WallTime t = r.now ? r.now() : now;
    bool drop =
        t.IsZero() || localAccessMillis(t) >= r.key.expiryMS || (!r.committed && !(t < r.commitBy));
    if (drop) {
      it = records_.erase(it);
      continue;
    }
    if (r.card && (t < r.card->IssuedAt || !(t < r.card->ValidUntil))) r.card.reset();
    ++it;
  }
}

bool localAccessTable::currentBootLocked(const cspcompanionrecords::LocalAccessKey& key) const {
  auto supervisor = runtime_.supervisor();
  return supervisor && supervisor->BootGeneration() == key.boot;
}

localAccessTable::record* localAccessTable::findLocked(
    const cspcompanionrecords::LocalAccessKey& key) {
  auto it = records_.find(localAccessMapKey(key));
  return it == records_.end() ? nullptr : it->second.get();
}

base::Error localAccessTable::rememberLocalAccess(
    const csplocalaccess::Session& session, const csploginflow::OfferSummary& summary,
    const CooperativeCandidateOverview& candidate, base::WallTime now,
    std::span<const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> customers) {
  const cspcompanionrecords::LocalAccessKey key = localAccessKey(summary, candidate);
  if (!wellFormed(key) || candidate.AttachmentID != summary.AttachmentID || !session.Valid() ||
      now.IsZero() || !(now < summary.ExpiresAt) || localAccessMillis(now) >= key.expiryMS ||
      customers.size() > 1)
    return ErrSessionPolicyUnavailable;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer =
      customers.empty() ? nullptr : customers[0];
  if (!customers.empty()) {
    if (!customer || allZero(customer->transcript) ||
        customer->transcript != candidate.ConsentTranscriptHash)
      return ErrSessionPolicyUnavailable;
    auto pending = customer->pendingPolicy();
    if (!pending) return pending.error();
    auto constrained = pending->Constrain(session.Policy.Agent, session.Policy.Media);
    if (!constrained || std::get<0>(*constrained) != session.Policy.Agent ||
        std::get<1>(*constrained) != session.Policy.Media)
      return ErrSessionPolicyUnavailable;
  }
  // The record's clock: the acceptance time carried forward on the
  // continuous clock, so a wall clock set back cannot extend it.
  const base::ContinuousTime anchor = clock_.Now();
  base::ContinuousClock* clock = &clock_;
  std::function<base::WallTime()> recordClock = [clock, anchor, now] {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - anchor);
    if (elapsed.count() < 0) return base::WallTime();
    auto t = now.Add(elapsed);
    return t ? *t : base::WallTime();
  };

  std::lock_guard lock(mu_);
  if (closed_ || !currentBootLocked(key)) return ErrSessionPolicyUnavailable;
  pruneLocked(now);
  if (record* existing = findLocked(key)) {
    if (existing->access == session && existing->customer == customer) return {};
    return ErrSessionPolicyUnavailable;
  }
  if (records_.size() >= kMaxLocalAccessRecords) return ErrSessionPolicyUnavailable;
  const record* carried = nullptr;
  for (const auto& [_, r] : records_) {
    const bool channel = sameChannel(r->key, key);
    if (!channel && r->access.ConnectionLabel == session.ConnectionLabel)
      return ErrSessionPolicyUnavailable;
    if (channel && r->access.ConnectionLabel == session.ConnectionLabel &&
        r->key.generation < key.generation &&
        (!carried || r->key.generation > carried->key.generation))
      carried = r.get();
  }
  auto r = std::make_unique<record>();
  r->key = key;
  r->customer = customer;
  r->card = carried ? csplocalaccess::presentationCardAt(carried->card, now) : std::nullopt;
  r->access = session;
  r->commitBy = summary.ExpiresAt;
  r->now = std::move(recordClock);
  records_.emplace(localAccessMapKey(key), std::move(r));
  return {};
}

void localAccessTable::rememberLocalPresentation(
    const std::optional<csplocalaccess::PresentationCard>& card, base::WallTime now,
    const csploginflow::OfferSummary& summary, const CooperativeCandidateOverview& candidate) {
  if (!runtime_.supervisor() || candidate.AttachmentID != summary.AttachmentID) return;
  auto copy = csplocalaccess::presentationCardAt(card, now);
  if (!copy) return;
  const cspcompanionrecords::LocalAccessKey key = localAccessKey(summary, candidate);
  std::lock_guard lock(mu_);
  if (closed_ || !wellFormed(key) || !currentBootLocked(key)) return;
  record* r = findLocked(key);
  if (!r || !r->access.Valid() || localAccessMillis(now) >= key.expiryMS ||
      !(r->committed || now < r->commitBy))
    return;
  r->card = std::move(copy);
}

LocalAccessRekey localAccessTable::rekeyLocalAccess(base::WallTime now,
                                                    const csploginflow::OfferSummary& summary,
                                                    const CooperativeCandidateOverview& candidate) {
  if (summary.LocalYRequired || !allZero(summary.RetiredAttachmentID)) return {};
  const cspcompanionrecords::LocalAccessKey key = localAccessKey(summary, candidate);
  std::lock_guard lock(mu_);
  if (closed_ || !wellFormed(key)) return {};
  pruneLocked(now);
  const record* best = nullptr;
  for (const auto& [_, r] : records_) {
    if (r->committed && sameChannel(r->key, key) && r->key.generation < key.generation &&
        (!best || r->key.generation > best->key.generation))
      best = r.get();
  }
  if (!best) return {};
  return {best->access, best->customer, best->access.Valid()};
}

base::Result<csplocalaccess::Session> localAccessTable::resolveLocalAccess(
    const attachsupervisor::BindingSnapshot& snapshot) {
  const cspcompanionrecords::LocalAccessKey key = cspcompanionrecords::localAccessKeyOf(snapshot);
  const base::WallTime now = runtime_.applicationTime(localAccessApplicationSnapshot(snapshot));
  std::lock_guard lock(mu_);
  if (closed_ || now.IsZero() || !wellFormed(key) || !currentBootLocked(key))
    return base::Fail(ErrSessionPolicyUnavailable);
  pruneLocked(now);
  record* r = findLocked(key);
  if (!r || !r->access.Valid()) return base::Fail(ErrSessionPolicyUnavailable);
  r->committed = true;
  const csplocalaccess::Session session = r->access;
  std::erase_if(records_, [&](const auto& entry) {
    return sameChannel(entry.second->key, key) && entry.second->key.generation < key.generation;
  });
  return session;
}

std::optional<cspcompanionrecords::LocalAccessRecord> localAccessTable::LookupLocalAccess(
    const cspcompanionrecords::LocalAccessKey& key) const {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  auto it = records_.find(localAccessMapKey(key));
  if (it == records_.end()) return std::nullopt;
  return cspcompanionrecords::LocalAccessRecord{it->second->customer, it->second->committed};
}

std::optional<LocalAccessRecordView> localAccessTable::LookupLocalAccessReceipt(
    const cspcompanionrecords::LocalAccessKey& key, base::WallTime at) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  pruneLocked(at);
  const record* r = findLocked(key);
  if (!r) return std::nullopt;
  return LocalAccessRecordView{r->committed, r->access, r->handle,
                               r->channel,   r->card,   r->customer};
}

std::vector<std::shared_ptr<localMediaHandover>> localAccessTable::forgetAttachmentRecords(
    const attachsupervisor::AttachmentID& attachment,
    const attachsupervisor::BootGeneration& boot) {
  std::vector<std::shared_ptr<localMediaHandover>> handovers;
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    const cspcompanionrecords::LocalAccessKey& key = it->second->key;
    if (key.attachment == attachment && key.boot == boot) {
      if (auto handover = it->second->handover.lock()) handovers.push_back(std::move(handover));
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  return handovers;
}

void localAccessTable::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  records_.clear();
}

bool localAccessTable::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace cspsessionhosts
