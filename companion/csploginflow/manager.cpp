#include "companion/csploginflow/manager.h"

#include <algorithm>
#include <chrono>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/csploginflow/session.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspwire/cbor.h"

namespace csploginflow {

using base::ByteView;
using base::Error;

namespace {

constexpr std::int64_t kClockSkewMS = 120000;
constexpr std::chrono::milliseconds kSessionLifetime{300000};
constexpr std::chrono::milliseconds kForgetAfter{300000};
constexpr std::uint64_t kMaxInt63 = (std::uint64_t(1) << 63) - 1;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(ByteView b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

bool loginIntentWithinClockSkew(std::int64_t nowMS, std::uint64_t issuedAtMS) {
  if (issuedAtMS > kMaxInt63) return false;
  const std::int64_t issued = static_cast<std::int64_t>(issuedAtMS);
  // Both fit in 63 bits of magnitude for any real clock; guard the subtraction.
  if ((nowMS < 0) != (issued < 0)) return false;
  const std::int64_t d = nowMS - issued;
  return d <= kClockSkewMS && d >= -kClockSkewMS;
}

}  // namespace

OfferID Manager::Session::offerID() const { return fixed<32>(offer.LoginOfferID.view()); }

bool activeState(const csploginflow::State& s) {
  return s != kStateDenied && s != kStateExpired && s != kStateFailedClosed && s != kStateConnected;
}

void clearSecrets(Manager::Session& s) {
  if (s.opaque) s.opaque->Close();
  s.opaque.reset();
  if (s.channel) s.channel->Close();
  s.channel.reset();
  if (s.handoff) csploginhandoff::Discard(s.handoff);  // closes the channel it carries
  s.handoff.reset();
  s.derived.InitiatorToResponder.Clear();
  s.derived.ResponderToInitiator.Clear();
  s.derived.AgentConfirmation.Clear();
  s.derived.CompanionConfirmation.Clear();
  s.record.ServerSetupSecret.Clear();
  s.record.RegistrationRecord.Clear();
}

// ---- Construction -------------------------------------------------------------

Manager::Manager(const Config& config) : config_(config) {
  privateKey_ = base::SecretBytes(config.CompanionPrivate);
  config_.CompanionPrivate = {};
  random_ = config.Random ? config.Random : &base::SystemRandom();
}

Manager::~Manager() { Close(); }

base::Result<std::shared_ptr<Manager>> New(const Config& config) {
  const cspidentity::Binding& c = config.Companion;
  const bool ok =
      c.Validate().ok() && c.Kind == "companion" && config.CompanionPrivate.size() == 64 &&
      c.IdentityKey.size() == 32 &&
      base::crypto::ConstantTimeEqual(config.CompanionPrivate.subspan(32), c.IdentityKey.view()) &&
      !base::crypto::IsAllZero(ByteView(config.BootGeneration)) && config.MaximumPending >= 1 &&
      config.MaximumPending <= 64 && config.Store != nullptr &&
      config.ApplicationEndpointID.size() <= 128;
  if (!ok) return base::Fail(ErrConfiguration);
  return std::shared_ptr<Manager>(new Manager(config));
}

Bytes32 Manager::random32() {
  Bytes32 out{};
  random_->Fill(base::MutableByteView(out));
  return out;
}

// ---- Table upkeep (under mu_) ---------------------------------------------------

void Manager::expireLocked(base::WallTime now) {
  auto forgetAt = [](base::WallTime expiry) { return expiry.Add(kForgetAfter); };
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock()) {  // busy in a step; the next scan sees it
      ++it;
      continue;
    }
    if (now > s.expiresAt) {
      s.state = kStateExpired;
      clearSecrets(s);
    }
    auto forget = forgetAt(s.expiresAt);
    if (forget && now > *forget) {
      // The intent has expired by now too, so forgetting it keeps "at most once".
      auto intent = intents_.find(fixed<32>(s.intent.LoginIntentID.view()));
      if (intent != intents_.end() && intent->second == it->first) intents_.erase(intent);
      lock.unlock();
      it = sessions_.erase(it);
      continue;
    }
    ++it;
  }
}

int Manager::activeCountLocked() {
  int n = 0;
  for (auto& [id, s] : sessions_) {
    std::unique_lock lock(s->mu, std::try_to_lock);
    if (!lock.owns_lock() || activeState(s->state)) ++n;  // busy counts as active
  }
  return n;
}

Error Manager::admitLocked(const Bytes32& intentID, base::WallTime now) {
  if (closed_) return ErrLoginUnavailable;
  expireLocked(now);
  if (activeCountLocked() >= config_.MaximumPending) return ErrLoginUnavailable;
  if (intents_.contains(intentID)) return ErrLoginUnavailable;
  return {};
}

// ---- AcceptIntent ---------------------------------------------------------------

base::Result<AcceptedOffer> Manager::AcceptIntent(ByteView intentBytes, base::WallTime now) {
  auto decoded = csplogin::DecodeLoginIntent(intentBytes);
  if (!decoded) return base::Fail(ErrLoginUnavailable);
  const csplogin::LoginIntentBody& intent = decoded->body;
  auto nowMS = now.UnixMillis();
  if (!nowMS || !loginIntentWithinClockSkew(*nowMS, intent.IssuedAtMS))
    return base::Fail(ErrLoginUnavailable);
  if (*nowMS >= 0 && intent.ExpiresAtMS < static_cast<std::uint64_t>(*nowMS))
    return base::Fail(ErrLoginUnavailable);
  if (intent.ExpiresAtMS > kMaxInt63) return base::Fail(ErrLoginUnavailable);
  if (intent.Realm != config_.Companion.Realm.text() ||
      intent.CompanionPublicID != config_.Companion.PublicID.Wire())
    return base::Fail(ErrLoginUnavailable);
  const Bytes32 intentID = fixed<32>(intent.LoginIntentID.view());

  {
    std::lock_guard lock(mu_);
    if (admitLocked(intentID, now)) return base::Fail(ErrLoginUnavailable);
  }
  auto resolved = config_.Store->Resolve(intent, ByteView(config_.BootGeneration), now);
  if (!resolved) return base::Fail(ErrLoginUnavailable);
  BindingRecord& record = resolved->Record;
  const ChannelPlan& plan = resolved->Plan;
  if (validateResolution(intent, record, plan, config_.Companion))
    return base::Fail(ErrLoginUnavailable);

  std::lock_guard lock(mu_);
  // Resolution ran unlocked: another run may have taken the intent or the last slot.
  if (admitLocked(intentID, now)) return base::Fail(ErrLoginUnavailable);
  const Bytes32 offerID = random32();
  const Bytes32 nonce = random32();
  auto lifetimeEnd = now.Add(kSessionLifetime);
  if (!lifetimeEnd) return base::Fail(ErrLoginUnavailable);
  base::WallTime expiresAt = *lifetimeEnd;
  const base::WallTime intentExpiry =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(intent.ExpiresAtMS));
  if (intentExpiry < expiresAt) expiresAt = intentExpiry;

  cspopaque::Context context;
  if (cspwire::UnmarshalExact(record.OpaqueBinding.Context, context))
    return base::Fail(ErrLoginUnavailable);
  const cspidentity::Binding& companion = config_.Companion;
  csplogin::LoginOfferBody o;
  o.Version = 1;
  o.Profile = std::string(csplogin::kLoginProfile);
  o.Suite = std::string(csplogin::kLoginSuite);
  o.Realm = intent.Realm;
  o.LoginIntentID = intent.LoginIntentID;
  o.LoginOfferID = base::NullableBytes(ByteView(offerID));
  o.AcceptedAtMS = static_cast<std::uint64_t>(*nowMS);
  o.ExpiresAtMS = static_cast<std::uint64_t>(*expiresAt.UnixMillis());
  o.CompanionPublicID = intent.CompanionPublicID;
  o.AgentPublicID = intent.AgentPublicID;
  o.CompanionDisplayName = companion.DisplayName;
  o.CompanionPublicKey = companion.IdentityKey;
  o.CompanionFingerprint = companion.Fingerprint;
  o.CompanionNonce = base::NullableBytes(ByteView(nonce));
  o.BootGeneration = base::NullableBytes(ByteView(config_.BootGeneration));
  o.CredentialIdentifier = base::NullableBytes(ByteView(record.OpaqueBinding.CredentialIdentifier));
  o.CredentialGeneration = record.CredentialGeneration;
  o.BindingRecordHash =
      base::NullableBytes(ByteView(base::crypto::Sha256(record.BindingRecordBytes)));
  o.ServerSetupGeneration = context.ServerSetupGeneration;
  o.ServerSetupID = context.ServerSetupID;
  o.ConsentRecordHash = base::NullableBytes(ByteView(record.ConsentRecordHash));
  o.EffectiveGrantDigest = base::NullableBytes(ByteView(record.EffectiveGrantDigest));
  o.AttachmentID = base::NullableBytes(ByteView(plan.AttachmentID));
  o.ChannelGeneration = plan.ChannelGeneration;
  o.LocalYRequired = plan.LocalYRequired;
  o.LoginIntentBodySHA256 =
      base::NullableBytes(ByteView(base::crypto::Sha256(decoded->envelope.Body.view())));
  o.ChannelSlotID = base::NullableBytes(ByteView(plan.ChannelSlotID));

  auto offerBytes =
      csplogin::EncodeLoginOffer(o, intent, decoded->envelope.Body.view(), privateKey_.view());
  if (!offerBytes) return base::Fail(ErrLoginUnavailable);
  auto sent = csplogin::DecodeLoginOffer(*offerBytes, intent, decoded->envelope.Body.view());
  if (!sent) return base::Fail(ErrLoginUnavailable);

  auto s = std::make_shared<Session>();
  s->state = std::string(kStateOfferCreated);
  s->intent = intent;
  s->intentEnvelope = decoded->envelope;
  s->offer = sent->body;
  s->offerEnvelope = sent->envelope;
  s->record = cloneRecord(record);
  s->plan = plan;
  s->expiresAt = expiresAt;
  sessions_[offerID] = s;
  intents_[intentID] = offerID;
  record.RegistrationRecord.Clear();
  record.ServerSetupSecret.Clear();

  AcceptedOffer out;
  out.Summary = OfferSummary{offerID,
                             plan.AttachmentID,
                             plan.RetiredAttachmentID,
                             plan.ChannelSlotID,
                             plan.ChannelGeneration,
                             plan.LocalYRequired,
                             expiresAt};
  out.Offer = std::move(*offerBytes);
  return out;
}

// ---- Lookup ------------------------------------------------------------------------

base::Result<std::shared_ptr<Manager::Session>> Manager::session(const OfferID& offer,
                                                                 base::WallTime now) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(offer);
    if (closed_ || it == sessions_.end()) return base::Fail(ErrLoginUnavailable);
    s = it->second;
  }
  std::lock_guard lock(s->mu);
  if (now.IsZero() || now > s->expiresAt) {
    s->state = std::string(kStateExpired);
    clearSecrets(*s);
    return base::Fail(ErrLoginUnavailable);
  }
  return s;
}

// ---- OPAQUE --------------------------------------------------------------------------

base::Result<base::Bytes> Manager::ConsumeKE1(const OfferID& offer, ByteView ke1,
                                              base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  auto fail = [&] {
    s.state = std::string(kStateFailedClosed);
    clearSecrets(s);
    return base::Fail(ErrLoginUnavailable);
  };
  if (s.state != kStateOfferCreated || ke1.size() != csplogin::kLoginKE1Size) return fail();
  s.state = std::string(kStateOpaqueAttempted);  // one KE1 per offer, whatever follows
  auto server =
      cspopaque::NewLoginServer(s.record.ServerSetupSecret.view(),
                                s.record.RegistrationRecord.view(), s.record.OpaqueBinding);
  if (!server) return fail();
  if (!base::crypto::ConstantTimeEqual(ByteView(server->ID), s.offer.ServerSetupID.view())) {
    server->server->Close();
    return fail();
  }
  auto ke2 = server->server->KE2(s.record.OpaqueBinding, s.record.RegistrationRecord.view(), ke1);
  if (!ke2) {
    server->server->Close();
    return fail();
  }
  s.opaque = std::move(server->server);
  s.ke1 = base::Bytes(ke1.begin(), ke1.end());
  s.ke2 = *ke2;
  return std::move(*ke2);
}

Error Manager::ConsumeKE3(const OfferID& offer, ByteView ke3, base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return found.error();
  Session& s = **found;
  std::lock_guard lock(s.mu);
  auto fail = [&] {
    s.state = std::string(kStateFailedClosed);
    clearSecrets(s);
    return ErrLoginUnavailable;
  };
  if (s.state != kStateOpaqueAttempted || !s.opaque || ke3.size() != csplogin::kLoginKE3Size)
    return fail();
  auto secret = s.opaque->Finish(ke3);
  s.opaque.reset();  // spent whatever the outcome
  if (!secret) return fail();
  const cspopaque::Binding& b = s.record.OpaqueBinding;
  auto hash =
      csplogin::Transcript(s.intentEnvelope.Body.view(), s.intentEnvelope.Signature.view(), s.ke1,
                           s.offerEnvelope.Body.view(), s.offerEnvelope.Signature.view(), s.ke2,
                           ke3, b.ClientIdentity, b.ServerIdentity, b.Context);
  if (!hash) {
    secret->Clear();
    return fail();
  }
  auto derived = csplogin::Derive(secret->view(), *hash);
  secret->Clear();
  if (!derived) return fail();
  auto channel = csplogin::NewSecureChannel(csplogin::kRoleTarget, *hash, *derived);
  if (!channel) {
    derived->Clear();
    return fail();
  }
  s.ke3 = base::Bytes(ke3.begin(), ke3.end());
  s.transcriptHash = *hash;
  s.derived = std::move(*derived);
  s.channel = std::move(*channel);
  s.state = std::string(kStateOpaqueComplete);
  return {};
}

// ---- State, candidate, abort, close ------------------------------------------------

std::pair<csploginflow::State, bool> Manager::State(const OfferID& offer) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(offer);
  if (it == sessions_.end()) return {{}, false};
  std::lock_guard sessionLock(it->second->mu);
  return {it->second->state, true};
}

base::Result<csploginflow::AdmissionCandidate> Manager::AdmissionCandidate(const OfferID& offer,
                                                                           base::WallTime now) {
  auto found = session(offer, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if ((s.state != kStateAgentBound && s.state != kStateAwaitingLocalY && s.state != kStateReady) ||
      s.record.AgentPublicKey.size() != 32)
    return base::Fail(ErrLoginUnavailable);
  csploginflow::AdmissionCandidate c;
  c.AttachmentID = s.plan.AttachmentID;
  c.RetiredAttachmentID = s.plan.RetiredAttachmentID;
  c.ControllerIdentity = fixed<32>(s.record.AgentPublicKey);
  c.Realm = s.record.Realm;
  c.ControllerPublicID = s.record.AgentPublicID;
  c.ControllerName = s.record.AgentDisplayName;
  c.Profile = std::string(csplogin::kLoginProfile);
  c.RequestedGrantHash = s.record.Authorization.RequestedGrantHash;
  c.ConsentRecordHash = s.record.ConsentRecordHash;
  c.EffectiveGrantHash = s.record.EffectiveGrantDigest;
  c.Authorization = s.record.Authorization;
  return c;
}

Error Manager::AbortOffer(const OfferID& offer) {
  if (base::crypto::IsAllZero(ByteView(offer))) return ErrLoginUnavailable;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(offer);
  if (it == sessions_.end()) return ErrLoginUnavailable;
  Session& s = *it->second;
  std::unique_lock sessionLock(s.mu);
  if (s.state == kStateConnected) return ErrLoginUnavailable;  // the handoff settles it
  s.state = std::string(kStateFailedClosed);
  clearSecrets(s);
  auto intent = intents_.find(fixed<32>(s.intent.LoginIntentID.view()));
  if (intent != intents_.end() && intent->second == offer) intents_.erase(intent);
  sessionLock.unlock();
  sessions_.erase(it);
  return {};
}

Error Manager::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  for (auto& [id, s] : sessions_) {
    std::lock_guard sessionLock(s->mu);
    s->state = std::string(kStateFailedClosed);
    clearSecrets(*s);
  }
  sessions_.clear();
  intents_.clear();
  privateKey_.Clear();
  return {};
}

}  // namespace csploginflow
