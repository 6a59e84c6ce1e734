#include "companion/cspsessionhosts/maintenance_continuation_store.h"

#include <algorithm>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspwire/json_writer.h"
#include "mediaworker/continuous/clock.h"

namespace cspsessionhosts {
namespace {

const base::Error& Unavailable() { return ErrMaintenanceContinuationUnavailable; }

bool lowerHex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allZero(base::ByteView v) {
  return std::ranges::all_of(v, [](std::uint8_t b) { return b == 0; });
}

bool digestEqual(const maintenanceDigest& a, const maintenanceDigest& b) {
  return base::crypto::ConstantTimeEqual(a, b);
}

bool nowUsable(base::WallTime now) {
  auto ms = now.UnixMillis();
  return ms && *ms >= 0;
}

std::int64_t millisOf(base::WallTime t) { return t.UnixMillis().value_or(-1); }

bool limitLeft(const std::shared_ptr<cspcontinuous::Limit>& limit) {
  return limit && limit->RemainingChecked().has_value();
}

bool currentOf(const maintenancePublicationBinding& p) { return p.current && p.current(); }

std::string digestText(const maintenanceDigest& d) { return base::ToHex(d); }

}  // namespace

std::optional<maintenanceDigest> decodeContinuationDigest(std::string_view text) {
  if (text.size() != 64 || !lowerHex(text)) return std::nullopt;
  auto bytes = base::FromHex(text);
  if (!bytes || bytes->size() != 32 || allZero(*bytes)) return std::nullopt;
  maintenanceDigest d{};
  std::ranges::copy(*bytes, d.begin());
  return d;
}

bool canonicalContinuationGeneration(std::string_view text) {
  return text.size() == 32 && lowerHex(text);
}

bool canonicalContinuationToken(std::string_view text) {
  if (text.size() != 43) return false;
  auto bytes = base::DecodeBase64urlStrict(text, 32);
  return bytes && bytes->size() == 32 && base::EncodeBase64url(*bytes) == text;
}

bool continuationSessionID(std::string_view text) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || text.size() > 128 || !alnum(text[0])) return false;
  return std::ranges::all_of(text.substr(1), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

std::string maintenanceSourceClaim::JSON() const {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(version);
  auto str = [&](std::string_view key, const std::string& value) {
    w.Key(key);
    w.String(value);
  };
  str("type", type);
  str("session_id", sessionID);
  str("control_epoch", controlEpoch);
  str("claim_id", claimID);
  str("source_session_id", sourceSessionID);
  str("source_generation", sourceGeneration);
  str("handover_attempt", handoverAttempt);
  str("intent_digest", intentDigest);
  str("stage", stage);
  str("destination_digest", destinationDigest);
  w.EndObject();
  return out;
}

bool maintenanceContinuation::live(base::WallTime now, bool checkIntent) const {
  if (!nowUsable(now) || owner.Done() || !limitLeft(limit)) return false;
  if (!(now < expires)) return false;
  if (checkIntent) {
    std::int64_t ms = millisOf(now);
    if (intent.ExpiresAtMS > static_cast<std::uint64_t>(INT64_MAX) ||
        ms >= static_cast<std::int64_t>(intent.ExpiresAtMS))
      return false;
  }
  return true;
}

bool maintenanceContinuation::matchesAgent(const cspidentity::Binding& agent) const {
  if (agent.Validate()) return false;
  return agent.Kind == cspidentity::kKindAgent && agent.Realm.text() == intent.Realm &&
         agent.PublicID.Wire() == intent.AgentPublicID &&
         agent.DisplayName == intent.AgentDisplayName &&
         agent.Generation == intent.AgentGeneration &&
         agent.RegisteredAtMS == intent.AgentRegisteredAtMS &&
         base::crypto::ConstantTimeEqual(agent.IdentityKey.view(), intent.AgentPublicKey.view()) &&
         base::crypto::ConstantTimeEqual(agent.Fingerprint.view(), intent.AgentFingerprint.view());
}

maintenanceContinuationStore::maintenanceContinuationStore()
    : maintenanceContinuationStore(continuous::NewSystemClock().value_or(nullptr)) {}

maintenanceContinuationStore::maintenanceContinuationStore(std::shared_ptr<continuous::Clock> clock)
    : clock_(std::move(clock)) {}

void maintenanceContinuationStore::installClaimant(
    std::shared_ptr<maintenanceSourceClaimant> claimant) {
  std::lock_guard lock(mu_);
  claimSource_ = std::move(claimant);
}

bool maintenanceContinuationStore::heldLocked(
    const std::shared_ptr<maintenanceContinuation>& c) const {
  auto it = intents_.find(c->intentDigest);
  return it != intents_.end() && it->second == c;
}

bool maintenanceContinuationStore::sourceHoldsLocked(
    const std::shared_ptr<maintenanceContinuation>& c) const {
  auto it = sources_.find(c->source());
  return it != sources_.end() && it->second == c;
}

base::Result<maintenanceDigest> maintenanceContinuationStore::prepare(
    base::WallTime now, const base::Context& owner,
    const maintenanceContinuationPrepareRequest& request, const maintenanceDigest& requestDigest,
    const cspidentity::Binding& companion, const maintenancePublicationBinding& publication) {
  if (owner.Done() || allZero(requestDigest)) return base::Fail(Unavailable());
  auto published = decodeContinuationDigest(request.connectionInfoSHA256);
  if (!published || !publication.active || !publication.current ||
      !digestEqual(publication.digest, *published) || !publication.current() ||
      companion.Validate())
    return base::Fail(Unavailable());
  if (companion.Kind != cspidentity::kKindCompanion || !nowUsable(now) ||
      !continuationSessionID(request.sourceSessionID) ||
      !canonicalContinuationGeneration(request.sourceGeneration) ||
      !canonicalContinuationToken(request.handoverAttempt) ||
      millisOf(now) >= request.sourceExpiryMS)
    return base::Fail(Unavailable());

  const std::string& text = request.signedIntent;
  if (text.empty() || text.size() > kMaxSignedIntentText) return base::Fail(Unavailable());
  auto intentBytes = base::DecodeBase64urlStrict(text, kMaxSignedIntentText);
  if (!intentBytes || base::EncodeBase64url(*intentBytes) != text) return base::Fail(Unavailable());
  auto decoded = cspwire::DecodeJoinIntent(*intentBytes);
  if (!decoded) return base::Fail(Unavailable());
  const cspwire::JoinIntentBody& body = decoded->body;
  const auto& grant = maintenanceGrantDigest();
  if (body.Mode != "ENROLL" || body.Realm != companion.Realm.text() ||
      body.CompanionPublicID != companion.PublicID.Wire() || !grant ||
      body.RequestedGrantDigest.view().size() != 32 ||
      !base::crypto::ConstantTimeEqual(body.RequestedGrantDigest.view(), *grant) ||
      body.ExpiresAtMS > static_cast<std::uint64_t>(INT64_MAX) ||
      millisOf(now) >= static_cast<std::int64_t>(body.ExpiresAtMS))
    return base::Fail(Unavailable());

  auto policy = cspactionpolicy::Decode(request.policy);
  if (!policy) return base::Fail(Unavailable());

  auto expires = base::WallTime::FromUnixMillis(request.sourceExpiryMS);
  auto untilExpiry = expires.Since(now);
  if (!untilExpiry) return base::Fail(Unavailable());
  auto lifetime =
      std::min<base::Duration>(*untilExpiry, std::chrono::milliseconds(policy->RemainingMS));
  auto limit = cspcontinuous::newLimit(clock_, lifetime);
  if (!limit) return base::Fail(Unavailable());
  const maintenanceDigest intentDigest = base::crypto::Sha256(*intentBytes);

  std::lock_guard lock(mu_);
  if (aborted_.contains(intentDigest) || closed_ || !publication.current())
    return base::Fail(Unavailable());
  if (auto it = intents_.find(intentDigest); it != intents_.end()) {
    const auto& held = it->second;
    if (digestEqual(held->requestDigest, requestDigest) &&
        held->publication.active == publication.active && !held->retired && !held->reserved &&
        held->live(now, true))
      return intentDigest;
    return base::Fail(Unavailable());
  }
  const maintenanceSourceKey source{request.sourceSessionID, request.sourceGeneration};
  for (const auto& [digest, held] : intents_)
    if (held->source() == source && (held->adopted || !held->retired))
      return base::Fail(Unavailable());
  if (intents_.size() + aborted_.size() >= kMaxMaintenanceIntents ||
      attempts_.contains(request.handoverAttempt))
    return base::Fail(Unavailable());

  auto c = std::make_shared<maintenanceContinuation>();
  c->requestDigest = requestDigest;
  c->intentDigest = intentDigest;
  c->intent = body;
  c->sourceSession = request.sourceSessionID;
  c->generation = request.sourceGeneration;
  c->attempt = request.handoverAttempt;
  c->expires = expires;
  c->policy = *policy;
  c->limit = *limit;
  c->owner = owner;
  c->publication = publication;
  intents_.emplace(intentDigest, c);
  attempts_.emplace(request.handoverAttempt, intentDigest);
  return intentDigest;
}

bool maintenanceContinuationStore::abortPrepared(
    const maintenanceContinuationAbortRequest& request) {
  auto digest = decodeContinuationDigest(request.intentDigest);
  if (!digest || !continuationSessionID(request.sourceSessionID) ||
      !canonicalContinuationGeneration(request.sourceGeneration) ||
      !canonicalContinuationToken(request.handoverAttempt))
    return false;
  const maintenanceSourceKey source{request.sourceSessionID, request.sourceGeneration};
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (const auto& [key, held] : intents_) {
    if (held->source() != source) continue;
    if (held->adopted) return false;
    if (key != *digest && !held->retired) return false;
  }
  if (auto it = intents_.find(*digest); it != intents_.end()) {
    const auto& c = it->second;
    if (c->source() != source || c->attempt != request.handoverAttempt || c->adopted) return false;
    c->retired = true;
    if (sourceHoldsLocked(c)) sources_.erase(c->source());
    return true;
  }
  if (auto it = aborted_.find(*digest); it != aborted_.end())
    return it->second.source == source && it->second.attempt == request.handoverAttempt;
  if (intents_.size() + aborted_.size() >= kMaxMaintenanceIntents) return false;
  if (auto it = attempts_.find(request.handoverAttempt);
      it != attempts_.end() && it->second != *digest)
    return false;
  aborted_.emplace(*digest, maintenanceAbortedAttempt{source, request.handoverAttempt});
  attempts_.emplace(request.handoverAttempt, *digest);
  return true;
}

maintenanceReservation maintenanceContinuationStore::reserve(
    base::ByteView intent, base::WallTime now,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& active,
    const cspidentity::Binding& agent) {
  const maintenanceDigest digest = base::crypto::Sha256(intent);
  std::lock_guard lock(mu_);
  if (auto it = intents_.find(digest); it != intents_.end()) {
    const auto& c = it->second;
    if (closed_ || !active || c->publication.active != active || !currentOf(c->publication) ||
        c->reserved || c->retired || !c->live(now, true) || !c->matchesAgent(agent) ||
        sources_.contains(c->source()))
      return {nullptr, true, Unavailable()};
    sources_.emplace(c->source(), c);
    c->reserved = true;
    return {c, true, base::Error()};
  }
  if (aborted_.contains(digest)) return {nullptr, true, Unavailable()};
  return {};
}

base::Result<maintenanceContinuationReservation> maintenanceContinuationStore::reserve(
    base::ByteView intent, base::WallTime now, const cspidentity::Binding& agent) {
  auto r = reserve(intent, now, nullptr, agent);
  if (r.continuation) return base::Fail(Unavailable());  // cannot happen without a connection
  return maintenanceContinuationReservation{nullptr, r.matched};
}

bool maintenanceContinuationStore::abortReservation(
    const std::shared_ptr<maintenanceContinuation>& c) {
  if (!c) return false;
  std::lock_guard lock(mu_);
  if (closed_ || c->adopted || c->retired || !c->reserved || !heldLocked(c) ||
      !sourceHoldsLocked(c))
    return false;
  c->retired = true;
  sources_.erase(c->source());
  return true;
}

base::Error maintenanceContinuationStore::claim(const base::Context& ctx,
                                                const std::shared_ptr<maintenanceContinuation>& c,
                                                std::string_view stage,
                                                std::string_view destination) {
  maintenanceSourceClaim record;
  std::shared_ptr<maintenanceSourceClaimant> claimant;
  std::shared_ptr<cspcontinuous::Limit> limit;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !claimSource_ || !c || c->retired || !c->reserved || !heldLocked(c) ||
        c->owner.Done() || ctx.Done())
      return Unavailable();
    claimant = claimSource_;
    limit = c->limit;
    record.sourceSessionID = c->sourceSession;
    record.sourceGeneration = c->generation;
    record.handoverAttempt = c->attempt;
    record.intentDigest = digestText(c->intentDigest);
    record.stage = std::string(stage);
    record.destinationDigest = std::string(destination);
  }
  if (stage == "enrollment") {
    // No destination belongs to an enrollment.
  } else if (stage == "adoption") {
    if (!decodeContinuationDigest(destination)) return Unavailable();
  } else {
    return Unavailable();
  }

  std::array<std::uint8_t, 32> id{};
  base::SystemRandom().Fill(id);
  record.claimID = base::EncodeBase64url(id);
  auto window = cspcontinuous::newLimit(clock_, kMaintenanceClaimWindow);
  if (!window) return Unavailable();
  auto claimCtx = (*window)->Context(ctx);
  if (!claimCtx) return Unavailable();
  auto remaining = claimant->claimSource(claimCtx->ctx, record);
  claimCtx->cancel();
  if (!remaining || ctx.Done() || *remaining <= base::Duration::zero() ||
      *remaining > kMaxMaintenanceSourceRemaining)
    return Unavailable();
  base::Duration q = (*window)->Remaining();
  if (q <= base::Duration::zero()) return Unavailable();
  if (limit->Tighten(*remaining + q - kMaintenanceClaimWindow)) return Unavailable();

  std::lock_guard lock(mu_);
  if (closed_ || c->retired || c->owner.Done() || ctx.Done() || !heldLocked(c) ||
      !currentOf(c->publication))
    return Unavailable();
  return base::Error();
}

base::Error maintenanceContinuationStore::bindAttachment(
    const std::shared_ptr<maintenanceContinuation>& c,
    const cspsupervisor::AttachmentID& attachment, const cspsupervisor::EffectiveConsent& consent) {
  if (allZero(attachment) || !c) return Unavailable();
  std::lock_guard lock(mu_);
  if (closed_ || c->retired || !c->reserved || !allZero(c->attachment) || !heldLocked(c) ||
      c->owner.Done() || !limitLeft(c->limit) || !currentOf(c->publication) ||
      !sourceHoldsLocked(c) || consent.AuthorizationExpiry.IsZero() ||
      consent.AuthorizationExpiry > c->expires || attachments_.contains(attachment))
    return Unavailable();
  c->attachment = attachment;
  cspsupervisor::EffectiveConsent kept;
  kept.GrantHash = consent.GrantHash;
  kept.GrantVersion = consent.GrantVersion;
  kept.TranscriptHash = consent.TranscriptHash;
  kept.AuthorizationExpiry = consent.AuthorizationExpiry;
  c->consent = kept;
  attachments_.emplace(attachment, c);
  return base::Error();
}

void maintenanceContinuationStore::retirePending() {
  std::lock_guard lock(mu_);
  for (auto& [digest, c] : intents_) {
    if (!closed_ && c->adopted) continue;
    c->retired = true;
    // A retired reservation no longer holds its source, so a later intent
    // of the same source can be joined.
    if (sourceHoldsLocked(c)) sources_.erase(c->source());
  }
}

void maintenanceContinuationStore::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [digest, c] : intents_) c->retired = true;
}

std::shared_ptr<maintenanceContinuation> maintenanceContinuationStore::boundTo(
    const cspsupervisor::AttachmentID& attachment) {
  std::lock_guard lock(mu_);
  auto it = attachments_.find(attachment);
  return it == attachments_.end() ? nullptr : it->second;
}

}  // namespace cspsessionhosts
