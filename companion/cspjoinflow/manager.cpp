#include "companion/cspjoinflow/manager.h"

#include <algorithm>

#include "base/clock.h"
#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspjoin/confirm.h"
#include "companion/cspjoinflow/session.h"

namespace cspjoinflow {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;
using Id = std::array<std::uint8_t, 32>;

namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;
constexpr std::int64_t kClockSkewNanos = 120LL * 1000 * kNanosPerMilli;
constexpr std::int64_t kLifetimeNanos = 300LL * 1000 * kNanosPerMilli;
constexpr std::int64_t kRemovalNanos = 300LL * 1000 * kNanosPerMilli;

std::optional<Id> ToId(ByteView v) {
  if (v.size() != 32) return std::nullopt;
  Id id;
  std::copy(v.begin(), v.end(), id.begin());
  return id;
}

Id Copy32(const base::NullableBytes& v) {
  Id out{};
  if (v.size() == 32) std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace

bool withinClockSkew(std::uint64_t ms, Time now) {
  if (now.IsZero() || ms > static_cast<std::uint64_t>(INT64_MAX)) return false;
  std::int64_t msSigned = static_cast<std::int64_t>(ms);
  // ms * 1e6 overflows for times past the year 2262: such a time is far
  // outside any skew anyway.
  if (msSigned > INT64_MAX / kNanosPerMilli) return false;
  std::int64_t diff = base::SaturatingSub(now.UnixNanos(), msSigned * kNanosPerMilli);
  return diff >= -kClockSkewNanos && diff <= kClockSkewNanos;
}

void PrintTo(const HandOver& h, std::ostream* os) {
  *os << "cspjoinflow join hand-over [redacted]";
}
void PrintTo(const Config& c, std::ostream* os) { *os << "cspjoinflow::Config [redacted]"; }

void Session::clearSecrets() {
  if (presentation) {
    presentation->Clear();
    presentation.reset();
  }
  if (transport) {
    transport->Close();
    transport.reset();
  }
  derived.Clear();
  base::Wipe(transcriptHash);
  for (Bytes* m : {&agentBind, &companionBind, &agentFinished, &companionReady}) {
    base::Wipe(*m);
    m->clear();
  }
}

Manager::Manager(Config config, base::crypto::Ed25519SigningKey signer)
    : config_(std::move(config)),
      signer_(std::move(signer)),
      companionWireID_(config_.Companion.PublicID.Wire()) {
  config_.CompanionPrivate.Clear();
  random_ = config_.Random ? config_.Random : &base::SystemRandom();
}

Manager::~Manager() { Close(); }

Result<std::unique_ptr<Manager>> Manager::New(Config config) {
  const auto& c = config.Companion;
  // The private key must derive the binding's key: a wrong seed would fail
  // only at the first offer signature.
  bool ok = !c.Validate() && c.Kind == cspidentity::kKindCompanion &&
            c.MatchesPrivateKey(config.CompanionPrivate.view()) &&
            config.BootGeneration.size() == 16 && !base::crypto::IsAllZero(config.BootGeneration) &&
            config.MaximumPending >= 1 && config.MaximumPending <= 64 && c.RegisteredAtMS != 0;
  if (!ok) return base::Fail(ErrConfigRejected);
  auto signer = base::crypto::Ed25519SigningKey::FromPrivateKey(config.CompanionPrivate.view());
  if (!signer) return base::Fail(ErrConfigRejected);
  return std::unique_ptr<Manager>(new Manager(std::move(config), std::move(*signer)));
}

// ---- Lookup, sweep, count ------------------------------------------------------

Result<std::shared_ptr<Session>> Manager::session(ByteView offerID, Time now) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrManagerClosed);
  auto id = ToId(offerID);
  if (!id) return base::Fail(ErrOfferUnavailable);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return base::Fail(ErrOfferUnavailable);
  std::shared_ptr<Session> s = it->second;
  std::lock_guard sessionLock(s->mu);
  if (now.IsZero() || now > s->expiresAt) {
    s->expire();
    return base::Fail(ErrOfferUnavailable);
  }
  return s;
}

void Manager::expireLocked(Time now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    bool remove = false;
    {
      std::lock_guard lock(s.mu);
      if (now > s.expiresAt && s.state != kStateExpired) s.expire();
      remove = now > s.expiresAt.AddNanos(kRemovalNanos);
      if (remove) {
        if (auto intentID = ToId(s.intent.IntentID)) intents_.erase(*intentID);
      }
    }
    it = remove ? sessions_.erase(it) : std::next(it);
  }
}

int Manager::activeCountLocked() {
  int n = 0;
  for (auto& [id, s] : sessions_) {
    std::lock_guard lock(s->mu);
    if (!s->ended()) ++n;
  }
  return n;
}

// ---- AcceptIntent ---------------------------------------------------------------

Result<AcceptedIntent> Manager::AcceptIntent(ByteView encodedIntent,
                                             const cspidentity::Binding& agent,
                                             ByteView effectiveGrantDigest, Time now) {
  auto decoded = cspwire::DecodeJoinIntent(encodedIntent);
  // A digest of the wrong length is the offer's to refuse (EncodeJoinOffer).
  if (!decoded || now.IsZero() || base::crypto::IsAllZero(effectiveGrantDigest) ||
      !withinClockSkew(decoded->body.IssuedAtMS, now))
    return base::Fail(ErrIntentUnavailable);
  const cspwire::JoinIntentBody& intent = decoded->body;
  if (static_cast<std::int64_t>(intent.ExpiresAtMS) < now.UnixMillis())
    return base::Fail(ErrIntentUnavailable);
  const cspidentity::Binding& companion = config_.Companion;
  if (intent.Realm != companion.Realm.text() || intent.CompanionPublicID != companionWireID_)
    return base::Fail(ErrIntentUnavailable);

  auto agentID = cspidentity::ParsePublicID(intent.AgentPublicID);
  if (!agentID) return base::Fail(ErrIntentUnavailable);
  cspidentity::Binding described;
  described.Domain = std::string(cspidentity::kBindingDomain);
  described.Realm = cspidentity::Realm(intent.Realm);
  described.Kind = std::string(cspidentity::kKindAgent);
  described.PublicID = *agentID;
  described.DisplayName = intent.AgentDisplayName;
  described.IdentityKey = intent.AgentPublicKey;
  described.Fingerprint = intent.AgentFingerprint;
  described.Generation = intent.AgentGeneration;
  described.RegisteredAtMS = intent.AgentRegisteredAtMS;
  if (described.Validate() || agent.Validate() || agent.Kind != cspidentity::kKindAgent ||
      !described.Equal(agent))
    return base::Fail(ErrIntentUnavailable);

  if (config_.ValidateProductRelease && config_.ValidateProductRelease(intent.AgentProductRelease))
    return base::Fail(ErrProductRelease);
  if (config_.RequireCustomerRuntimePolicy && intent.Mode == cspwire::kJoinModeEnroll &&
      intent.CustomerRuntimeVersion != 1)
    return base::Fail(ErrCustomerRuntimePolicyRequired);

  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrManagerClosed);
  expireLocked(now);

  Id intentID = Copy32(intent.IntentID);
  if (auto known = intents_.find(intentID); known != intents_.end()) {
    auto it = sessions_.find(known->second);
    if (it == sessions_.end()) return base::Fail(ErrIntentUnavailable);
    Session& s = *it->second;
    std::lock_guard sessionLock(s.mu);
    bool same = s.encodedIntent.size() == encodedIntent.size() &&
                std::equal(s.encodedIntent.begin(), s.encodedIntent.end(), encodedIntent.begin());
    if (same && !(now > s.expiresAt) && s.state == kStateRendezvousPending)
      return AcceptedIntent{s.summary, s.encodedOffer};
    return base::Fail(ErrIntentUnavailable);
  }
  if (!config_.AcceptNew || activeCountLocked() >= config_.MaximumPending)
    return base::Fail(ErrIntentUnavailable);

  Id offerID, nonce;
  random_->Fill(offerID);
  random_->Fill(nonce);
  // A repeated offer ID would replace a live session; only a broken random
  // source can produce one.
  if (sessions_.count(offerID)) return base::Fail(ErrIntentUnavailable);

  Time expiry = now.AddNanos(kLifetimeNanos);
  // Validate bounds ExpiresAtMS by 2^63 - 1; past the year 2262 the intent's
  // expiry cannot be the earlier one anyway.
  std::uint64_t intentMs = std::min<std::uint64_t>(intent.ExpiresAtMS, INT64_MAX / kNanosPerMilli);
  Time intentExpiry = Time::FromUnixNanos(static_cast<std::int64_t>(intentMs) * kNanosPerMilli);
  if (intentExpiry < expiry) expiry = intentExpiry;

  cspwire::JoinOfferBody offer;
  offer.Version = 1;
  offer.Profile = std::string(cspwire::kJoinProfile);
  offer.Suite = std::string(cspwire::kJoinSuite);
  offer.Role = std::string(cspwire::kJoinCompanionRole);
  offer.Realm = intent.Realm;
  offer.IntentID = intent.IntentID;
  offer.AgentPublicID = intent.AgentPublicID;
  offer.CompanionPublicID = intent.CompanionPublicID;
  offer.OfferID = ByteView(offerID);
  offer.AcceptedAtMS = static_cast<std::uint64_t>(now.UnixMillis());
  offer.ExpiresAtMS = static_cast<std::uint64_t>(expiry.UnixMillis());
  offer.CompanionDisplayName = companion.DisplayName;
  offer.CompanionPublicKey = companion.IdentityKey;
  offer.CompanionFingerprint = companion.Fingerprint;
  offer.CompanionGeneration = companion.Generation;
  offer.CompanionRegisteredAtMS = companion.RegisteredAtMS;
  offer.CompanionNonce = ByteView(nonce);
  offer.BootGeneration = config_.BootGeneration;
  offer.RequestedGrantDigest = intent.RequestedGrantDigest;
  offer.EffectiveGrantDigest = effectiveGrantDigest;
  auto bodyDigest = base::crypto::Sha256(decoded->envelope.Body.view());
  offer.JoinIntentBodySHA256 = ByteView(bodyDigest);
  offer.Mode = intent.Mode;

  auto encodedOffer =
      cspwire::EncodeJoinOffer(offer, intent, decoded->envelope.Body.view(), signer_);
  if (!encodedOffer) return base::Fail(encodedOffer.error());
  auto offerDecoded =
      cspwire::DecodeJoinOffer(*encodedOffer, intent, decoded->envelope.Body.view());
  if (!offerDecoded) return base::Fail(offerDecoded.error());
  auto t0 =
      cspwire::JoinT0(decoded->envelope.Body.view(), decoded->envelope.Signature.view(),
                      offerDecoded->envelope.Body.view(), offerDecoded->envelope.Signature.view());
  if (!t0) return base::Fail(t0.error());

  auto s = std::make_shared<Session>();
  OfferSummary& sum = s->summary;
  sum.OfferID = offerID;
  sum.AgentPublicID = *agentID;
  sum.AgentDisplayName = intent.AgentDisplayName;
  sum.AgentFingerprint = Copy32(intent.AgentFingerprint);
  sum.CompanionPublicID = companion.PublicID;
  sum.CompanionDisplayName = offer.CompanionDisplayName;
  sum.CompanionFingerprint = Copy32(offer.CompanionFingerprint);
  sum.RequestedGrantDigest = Copy32(intent.RequestedGrantDigest);
  sum.EffectiveGrantDigest = Copy32(offer.EffectiveGrantDigest);
  sum.ExpiresAt = expiry;
  sum.Mode = intent.Mode;
  sum.HasPresentation = intent.PresentationSHA256.size() == 32;
  if (sum.HasPresentation) sum.PresentationSHA256 = Copy32(intent.PresentationSHA256);
  sum.HasCustomerRuntimePolicy = intent.CustomerRuntimeVersion == 1;

  AcceptedIntent out{sum, *encodedOffer};
  s->t0 = std::move(*t0);
  s->expiresAt = expiry;
  s->encodedIntent = Bytes(encodedIntent.begin(), encodedIntent.end());
  s->encodedOffer = std::move(*encodedOffer);
  // The decoded values are not used after this: the session takes them over
  // (`intent` refers to decoded->body).
  s->intent = std::move(decoded->body);
  s->intentEnvelope = std::move(decoded->envelope);
  s->offer = std::move(offerDecoded->body);
  s->offerEnvelope = std::move(offerDecoded->envelope);

  sessions_.emplace(offerID, std::move(s));
  intents_[intentID] = offerID;
  return out;
}

// ---- Noise step, binds, confirmations ------------------------------------------

Result<NoiseResult> Manager::ConsumeNoiseMessage1(ByteView offerID, ByteView message1, Time now) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.state != kStateRendezvousPending) return base::Fail(ErrOfferConsumed);
  s.state = kStateNoiseConsumed;
  auto fail = [&s](Error err) {
    s.fail(kStateFailedClosed);
    return base::Fail(std::move(err));
  };

  auto hs = cspjoin::NewHandshake(cspjoin::RoleCompanion, s.t0, *random_);
  if (!hs || (*hs)->ReadMessage1(message1)) return fail(ErrNoiseMessage1);
  auto m2 = (*hs)->WriteMessage2();
  if (!m2) return fail(m2.error());
  auto exported = m2->pair->ExportAndRekey();
  if (!exported) return fail(exported.error());
  auto transport = exported->TakeTransport();
  if (!transport) return fail(ErrRekeyedTransport);
  auto transcript = cspjoin::JoinTranscript(s.t0, message1, m2->message, exported->ChannelBinding);
  if (!transcript) {
    transport->Close();
    return fail(transcript.error());
  }
  auto derived = cspjoin::Derive(exported->JoinExporter.view(), transcript->hash);
  if (!derived) {
    transport->Close();
    return fail(derived.error());
  }
  s.transcriptHash = transcript->hash;
  s.derived = std::move(*derived);
  s.transport = std::move(transport);
  return NoiseResult{m2->message, s.transcriptHash, s.derived.SAS};
}

Result<Bytes> Manager::VerifyAgentBind(ByteView offerID, ByteView payload, Time now) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return base::Fail(ErrAgentPoP);
  auto fail = [&s](Error err) {
    s.fail(kStateFailedClosed);
    return base::Fail(std::move(err));
  };
  if (s.state != kStateNoiseConsumed || !s.transport) return fail(ErrAgentPoP);
  auto plaintext = s.transport->Decrypt(payload, s.t0);
  if (!plaintext || cspjoin::DecodeBind(cspjoin::RoleAgent, plaintext->view(), s.transcriptHash,
                                        s.intent.AgentPublicKey.view()))
    return fail(ErrAgentPoP);
  auto bind = cspjoin::EncodeBind(cspjoin::RoleCompanion, s.transcriptHash, signer_);
  if (!bind) return fail(bind.error());
  auto sealed = s.transport->Encrypt(*bind, s.t0);
  if (!sealed) return fail(ErrCompanionPoPTransport);
  s.agentBind = Bytes(plaintext->view().begin(), plaintext->view().end());
  s.companionBind = std::move(*bind);
  s.state = kStateAgentBound;
  return sealed;
}

Result<Bytes> Manager::VerifyAgentFinished(ByteView offerID, ByteView payload, Time now) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return base::Fail(ErrAgentFinished);
  auto fail = [&s](Error err) {
    s.fail(kStateFailedClosed);
    return base::Fail(std::move(err));
  };
  if (s.state != kStateAgentBound || !s.transport) return fail(ErrAgentFinished);
  auto plaintext = s.transport->Decrypt(payload, s.t0);
  if (!plaintext ||
      cspjoin::VerifyAgentFinished(s.derived.AgentConfirmation.view(), plaintext->view(),
                                   s.transcriptHash, s.agentBind, s.companionBind))
    return fail(ErrAgentFinished);
  auto ready =
      cspjoin::EncodeCompanionReady(s.derived.CompanionConfirmation.view(), s.transcriptHash,
                                    s.agentBind, s.companionBind, plaintext->view());
  if (!ready) return fail(ready.error());
  auto sealed = s.transport->Encrypt(*ready, s.t0);
  if (!sealed) return fail(ErrCompanionReadyTransport);
  s.agentFinished = Bytes(plaintext->view().begin(), plaintext->view().end());
  s.companionReady = std::move(*ready);
  s.state = kStateAgentFinished;
  return sealed;
}

Result<ReadyAck> Manager::VerifyAgentReadyAck(ByteView offerID, ByteView payload, Time now) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return base::Fail(ErrAgentReadyAck);
  auto fail = [&s]() {
    s.fail(kStateFailedClosed);
    return base::Fail(ErrAgentReadyAck);
  };
  if (s.state != kStateAgentFinished || !s.transport) return fail();
  auto plaintext = s.transport->Decrypt(payload, s.t0);
  if (!plaintext || cspjoin::VerifyAgentReadyAck(
                        s.derived.AgentConfirmation.view(), plaintext->view(), s.transcriptHash,
                        s.agentBind, s.companionBind, s.agentFinished, s.companionReady))
    return fail();
  s.state = kStateAwaitingSASAndLocalY;
  return ReadyAck{s.derived.SAS, s.transcriptHash};
}

// ---- Local decision and hand-over ------------------------------------------------

namespace {

bool itemsReceived(const Session& s) {
  return (!s.announcedPolicy() || s.runtimePolicyReceived) &&
         (!s.announcedPresentation() || s.presentationReceived);
}

}  // namespace

Error Manager::ConfirmSASAndLocalY(ByteView offerID, std::string_view sas,
                                   std::string_view comparison, Time now) {
  auto found = session(offerID, now);
  if (!found) return found.error();
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return ErrSASOrLocalConsent;
  bool ok = s.state == kStateAwaitingSASAndLocalY && itemsReceived(s) && !s.derived.SAS.empty() &&
            base::crypto::ConstantTimeEqual(base::AsBytes(sas), base::AsBytes(s.derived.SAS)) &&
            comparison.size() >= 3 && comparison.size() <= 128;
  if (!ok) {
    s.fail(kStateDenied);
    return ErrSASOrLocalConsent;
  }
  s.comparison = std::string(comparison);
  s.state = kStateConsentConfirmed;
  return Error();
}

Error Manager::ConfirmLocalYWithoutSASComparison(ByteView offerID, Time now) {
  auto found = session(offerID, now);
  if (!found) return found.error();
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return ErrLocalConsentUnavailable;
  if (s.state != kStateAwaitingSASAndLocalY || !itemsReceived(s) || s.derived.SAS.empty()) {
    s.fail(kStateDenied);
    return ErrLocalConsentUnavailable;
  }
  s.comparison.clear();
  s.state = kStateConsentConfirmed;
  return Error();
}

Result<HandOver> Manager::TakeHandOver(ByteView offerID, Time now, std::string_view mode,
                                       cspjoinflow::State next, const Error& refusal) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.state != kStateConsentConfirmed || !s.transport || s.intent.Mode != mode)
    return base::Fail(refusal);
  HandOver out;
  out.Transport = std::move(s.transport);
  out.T0 = s.t0;
  out.TranscriptHash = s.transcriptHash;
  out.AgentConfirmation = s.derived.AgentConfirmation.Clone();
  out.Offer = s.summary;
  s.state = next;
  // Nothing after the hand-over needs the join's keys or messages here: the
  // receiver has its own copies, so the session keeps none of them.
  s.clearSecrets();
  return out;
}

Result<CompanionEnrollmentContext> Manager::TakeEnrollmentContext(ByteView offerID, Time now) {
  auto h = TakeHandOver(offerID, now, cspwire::kJoinModeEnroll, kStateOpaqueEnrolling,
                        ErrEnrollmentTransport);
  if (!h) return base::Fail(h.error());
  CompanionEnrollmentContext out;
  static_cast<HandOver&>(out) = std::move(*h);
  return out;
}

Result<CompanionReconciliationContext> Manager::TakeReconciliationContext(ByteView offerID,
                                                                          Time now) {
  auto h = TakeHandOver(offerID, now, cspwire::kJoinModeReconcilePrepared,
                        kStateReconcilingPrepared, ErrReconciliationTransport);
  if (!h) return base::Fail(h.error());
  CompanionReconciliationContext out;
  static_cast<HandOver&>(out) = std::move(*h);
  return out;
}

// ---- Abort, State, Close ---------------------------------------------------------

Error Manager::AbortOffer(ByteView offerID) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrManagerClosed;
  auto id = ToId(offerID);
  if (!id || base::crypto::IsAllZero(*id)) return ErrOfferUnavailable;
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return ErrOfferUnavailable;
  Session& s = *it->second;
  std::lock_guard sessionLock(s.mu);
  if (s.ended()) return Error();
  if (s.handedOver()) return ErrOwnershipTransferred;
  s.fail(kStateFailedClosed);
  return Error();
}

std::pair<cspjoinflow::State, bool> Manager::State(ByteView offerID) {
  std::lock_guard lock(mu_);
  auto id = ToId(offerID);
  if (!id) return {cspjoinflow::State(), false};
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return {cspjoinflow::State(), false};
  std::lock_guard sessionLock(it->second->mu);
  return {it->second->state, true};
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, s] : sessions_) {
    std::lock_guard sessionLock(s->mu);
    s->fail(kStateFailedClosed);
  }
  sessions_.clear();
  intents_.clear();
}

}  // namespace cspjoinflow
