#include "companion/csppostjoin/route_authority.h"

#include <algorithm>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"

namespace csppostjoin {
namespace {

using base::ByteView;
using base::Error;

constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();

ByteView first32(const base::NullableBytes& b) {
  return b.view().subspan(0, std::min<std::size_t>(32, b.size()));
}

std::uint64_t millis(base::WallTime t) { return std::uint64_t(t.UnixMillis().value_or(0)); }

}  // namespace

// Marks privateMu_ as held by this thread for the guard against calls from
// inside `commit`; runs a Close requested from inside once the lock goes.
class CompanionRouteSetAuthority::held {
 public:
  explicit held(CompanionRouteSetAuthority& a) : a_(a), lock_(a.privateMu_) {
    a_.holder_.store(std::this_thread::get_id());
  }
  ~held() {
    if (a_.closeRequested_.exchange(false)) a_.closeLocked();
    a_.holder_.store(std::thread::id());
  }

 private:
  CompanionRouteSetAuthority& a_;
  std::lock_guard<std::mutex> lock_;
};

base::Result<base::WallTime> currentAuthorityTime(base::WallTime caller, base::WallTime store) {
  auto c = caller.UnixMillis();
  auto s = store.UnixMillis();
  if (!c || !s || *c < 0 || *s < 0) return base::Fail(ErrAuthorityTime);
  return *s > *c ? store : caller;
}

base::Result<PreparedBindingContext> preparedBindingFromConsent(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  cspopaque::Binding opaque;
  opaque.ClientIdentity = base::ToBytes(consent.ClientIdentity.view());
  opaque.ServerIdentity = base::ToBytes(consent.ServerIdentity.view());
  opaque.Context = base::ToBytes(consent.Context.view());
  ByteView credential = first32(consent.CredentialIdentifier);
  std::copy(credential.begin(), credential.end(), opaque.CredentialIdentifier.begin());
  if (consent.Validate(opaque) || consent.ValidateRouteSetProfile(!consent.RouteSet.empty()) ||
      !cspidentity::ValidAgentCompanionPair(agent, companion))
    return base::Fail(ErrPreparedBinding);

  PreparedBindingContext p;
  p.Domain = std::string(kPreparedBindingContextDomain);
  p.BindingDomain = std::string(kOpaqueBindingDomain);
  p.OpaqueProfile = std::string(kOpaqueProfile);
  p.OpaqueSuite = std::string(kOpaqueSuite);
  p.EnrollmentID = consent.EnrollmentID;
  p.OfferID = consent.OfferID;
  p.Realm = agent.Realm.text();
  p.AgentPublicID = agent.PublicID.value();
  p.AgentDisplayName = agent.DisplayName;
  p.AgentFingerprint = agent.Fingerprint;
  p.CompanionPublicID = companion.PublicID.value();
  p.CompanionDisplayName = companion.DisplayName;
  p.CompanionFingerprint = companion.Fingerprint;
  p.CredentialGeneration = consent.CredentialGeneration;
  p.CredentialIdentifier = consent.CredentialIdentifier;
  p.ClientIdentity = consent.ClientIdentity;
  p.ServerIdentity = consent.ServerIdentity;
  p.OpaqueContext = consent.Context;
  p.EnrollmentTranscript = consent.TranscriptHash;
  p.EnrollmentBootGeneration = consent.BootGeneration;
  p.ConsentRecordSHA256 = consent.ConsentRecordHash;
  p.EffectiveGrantSHA256 = consent.EffectiveGrantDigest;
  p.LoginHandle = consent.LoginHandle;
  p.ServerSetupGeneration = consent.ServerSetupGeneration;
  p.ServerSetupID = consent.ServerSetupID;
  if (!PreparedBindingContextDigest(p)) return base::Fail(ErrPreparedBindingContextBuilt);
  return p;
}

base::Result<RouteSetProducerInput> routeSetInputFromConsent(
    base::WallTime activation, const cspenroll::EnrollmentConsent& consent, ByteView attachmentID,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
  auto binding = preparedBindingFromConsent(consent, agent, companion);
  auto ms = activation.UnixMillis();
  if (!binding || !ms || *ms <= 0) return base::Fail(ErrEnrollmentInput);
  RouteSetProducerInput in;
  in.LocalApprovedAtMS = std::uint64_t(*ms);
  in.JoinTranscript = base::ToBytes(first32(consent.TranscriptHash));
  in.EnrollmentID = base::ToBytes(first32(consent.EnrollmentID));
  in.AttachmentID = base::ToBytes(attachmentID);
  in.ConsentRecordSHA256 = base::ToBytes(first32(consent.ConsentRecordHash));
  in.EffectiveGrantSHA256 = base::ToBytes(first32(consent.EffectiveGrantDigest));
  in.Agent = agent;
  in.Companion = companion;
  in.PreparedBinding = std::move(*binding);
  return in;
}

base::Result<routeDeadline> routeContinuousDeadline(ByteView routeSet, ByteView companionKey,
                                                    base::WallTime authorityTime,
                                                    std::int64_t continuousNow) {
  auto t = authorityTime.UnixMillis();
  if (!t || *t < 0 || continuousNow < 0 || companionKey.size() != 32)
    return base::Fail(ErrRouteDeadline);
  auto set = verifyRouteSet(routeSet, companionKey);
  if (!set) return base::Fail(ErrRouteDeadline);
  auto primary = set->primary().body();
  const std::uint64_t now = std::uint64_t(*t);
  if (!primary || primary->IssuedAtMS > now || now >= primary->ExpiresAtMS)
    return base::Fail(ErrRouteDeadline);
  const std::uint64_t remainingMS = primary->ExpiresAtMS - now;
  if (remainingMS > kMaxCapabilityLifetimeMS) return base::Fail(ErrRouteDeadline);
  const std::int64_t remaining = std::int64_t(remainingMS) * 1000000;
  if (continuousNow > kMaxNanos - remaining) return base::Fail(ErrRouteDeadline);
  routeDeadline out;
  out.deadline = continuousNow + remaining;
  std::copy(set->digest().begin(), set->digest().end(), out.digest.begin());
  return out;
}

base::Result<PreparedRouteSet> prepareReceivedRouteSet(base::WallTime authorityTime,
                                                       const cspenroll::EnrollmentConsent& consent,
                                                       const cspidentity::Binding& agent,
                                                       const cspidentity::Binding& companion,
                                                       const IssuanceSnapshot& s) {
  if (authorityTime.IsZero() || consent.ValidateRouteSetProfile(true))
    return base::Fail(ErrReceivedEnvelope);
  const Digest routeDigest = base::crypto::Sha256(consent.RouteSet);
  if (consent.RouteSetSHA256.size() != 32 || !sameDigest(routeDigest, consent.RouteSetSHA256))
    return base::Fail(ErrReceivedEnvelope);
  auto set = verifyRouteSet(consent.RouteSet, companion.IdentityKey);
  if (!set || !sameDigest(set->digest(), routeDigest)) return base::Fail(ErrReceivedSignature);
  auto primary = set->primary().body();
  auto retry = set->retry().body();
  auto t = authorityTime.UnixMillis();
  if (!primary || !retry || !t || *t < 0 || primary->ExpiresAtMS < std::uint64_t(*t))
    return base::Fail(ErrReceivedExpired);
  auto bound = validateRouteSetAgainstParent(
      *set, parentRouteContext{s.ConnectionInfoID, s.RouteHandle, s.IssuedAtMS, s.ExpiresAtMS});
  if (!bound) return base::Fail(bound.error());
  auto binding = preparedBindingFromConsent(consent, agent, companion);
  if (!binding) return base::Fail(binding.error());
  auto agentEncoding = cspwire::Marshal(agent);
  if (!agentEncoding) return base::Fail(agentEncoding.error());

  EnrollmentContext e{std::string(kEnrollmentContextDomain),
                      s.ConnectionInfoID,
                      s.EnvelopeSHA256,
                      consent.TranscriptHash,
                      consent.EnrollmentID,
                      primary->AttachmentID,
                      base::ToBytes(base::crypto::Sha256(*agentEncoding)),
                      s.CompanionBindingSHA256,
                      consent.ConsentRecordHash,
                      consent.EffectiveGrantDigest};
  const ArtifactServiceAuthority a = artifactAuthorityFromSnapshot(s);
  if (validateCapabilityContexts(*primary, e, *binding, a) ||
      validateCapabilityContexts(*retry, e, *binding, a))
    return base::Fail(ErrReceivedTuple);

  auto eBytes = EncodeEnrollmentContext(e);
  auto bBytes = EncodePreparedBindingContext(*binding);
  auto aBytes = EncodeArtifactServiceAuthority(a);
  if (!eBytes || !bBytes || !aBytes) {
    for (auto* r : {&eBytes, &bBytes, &aBytes})
      if (*r) base::Wipe(**r);
    return base::Fail(ErrReceivedContextEncoding);
  }
  auto state = std::make_shared<preparedRouteSetState>();
  state->routeSet = std::move(*bound);
  state->enrollmentContextBytes = std::move(*eBytes);
  state->preparedBindingBytes = std::move(*bBytes);
  state->artifactAuthorityBytes = std::move(*aBytes);
  return PreparedRouteSet(std::move(state));
}

base::Result<std::unique_ptr<CompanionRouteSetAuthority>> NewCompanionRouteSetAuthority(
    std::shared_ptr<const IssuedConnection> connection, std::shared_ptr<continuous::Clock> clock,
    std::shared_ptr<RegistryTrustStore> store, base::WallTime issuedAt, ByteView companionPrivate,
    base::Random* random) {
  if (!connection || !clock || !store || companionPrivate.size() != 64 || issuedAt.IsZero())
    return base::Fail(ErrAuthorityRejected);
  base::Random& source = random != nullptr ? *random : base::SystemRandom();
  if (store->RequireCurrentVerified()) return base::Fail(ErrAuthorityRejected);
  auto now = clock->Now();
  if (!now || *now < 0) return base::Fail(ErrAuthorityClock);
  if (!connection->RouteAuthoritySnapshotAt(kProductRoleCompanion, issuedAt, *now))
    return base::Fail(ErrAuthorityRejected);
  return std::unique_ptr<CompanionRouteSetAuthority>(new CompanionRouteSetAuthority(
      std::move(connection), std::move(clock), std::move(store), companionPrivate, source));
}

CompanionRouteSetAuthority::CompanionRouteSetAuthority(
    std::shared_ptr<const IssuedConnection> connection, std::shared_ptr<continuous::Clock> clock,
    std::shared_ptr<RegistryTrustStore> store, ByteView companionPrivate, base::Random& random)
    : connection_(std::move(connection)),
      clock_(std::move(clock)),
      store_(std::move(store)),
      random_(random),
      companionPrivate_(companionPrivate) {}

CompanionRouteSetAuthority::~CompanionRouteSetAuthority() { Close(); }

bool CompanionRouteSetAuthority::enteredHere() const {
  return holder_.load() == std::this_thread::get_id();
}

base::Result<std::int64_t> CompanionRouteSetAuthority::continuousNow() const {
  auto now = clock_->Now();
  if (!now || *now < 0) return base::Fail(ErrAuthorityClock);
  return *now;
}

Error CompanionRouteSetAuthority::rememberDeadline(ByteView routeSet, ByteView companionKey,
                                                   std::int64_t now, base::WallTime at) {
  auto d = routeContinuousDeadline(routeSet, companionKey, at, now);
  if (!d) return d.error();
  std::lock_guard lock(deadlineMu_);
  auto it = deadlines_.find(d->digest);
  if (it != deadlines_.end()) return it->second == d->deadline ? Error() : ErrRouteDeadlineChanged;
  if (deadlines_.size() >= kMaxRememberedDeadlines) return ErrRouteDeadlineLimit;
  deadlines_.emplace(d->digest, d->deadline);
  return Error();
}

Error CompanionRouteSetAuthority::requireRememberedDeadline(ByteView routeSet, std::int64_t now) {
  const Digest digest = base::crypto::Sha256(routeSet);
  std::lock_guard lock(deadlineMu_);
  auto it = deadlines_.find(digest);
  if (it == deadlines_.end() || now < 0 || it->second < now) return ErrRememberedDeadline;
  return Error();
}

base::Result<PreparedRouteSet> CompanionRouteSetAuthority::PreparedRouteSetFor(ByteView routeSet) {
  const Digest digest = base::crypto::Sha256(routeSet);
  std::lock_guard lock(deadlineMu_);
  if (preparedClosed_) return base::Fail(ErrAuthorityUnavailable);
  auto it = prepared_.find(digest);
  if (it == prepared_.end() || !base::crypto::ConstantTimeEqual(it->second.Bytes(), routeSet))
    return base::Fail(ErrRememberedDeadline);
  return it->second;
}

Error CompanionRouteSetAuthority::requireCurrentAt(base::WallTime at,
                                                   const cspenroll::EnrollmentConsent& consent,
                                                   const cspidentity::Binding& agent,
                                                   const cspidentity::Binding& companion) {
  auto now = continuousNow();
  if (!now) return ErrAuthorityClock;
  auto snapshot = connection_->RouteAuthoritySnapshotAt(kProductRoleCompanion, at, *now);
  if (!snapshot || !prepareReceivedRouteSet(at, consent, agent, companion, *snapshot) ||
      requireRememberedDeadline(consent.RouteSet, *now))
    return ErrAuthorityNotCurrent;
  return Error();
}

base::Result<PreparedRouteSet> CompanionRouteSetAuthority::PrepareEnrollment(
    const cspenroll::EnrollmentConsent& consent, ByteView attachmentID,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    base::WallTime activation, base::WallTime now) {
  if (activation.IsZero() || now.IsZero() || attachmentID.size() != 32 ||
      base::crypto::IsAllZero(attachmentID) || enteredHere())
    return base::Fail(ErrEnrollmentAuthorityUnavailable);
  auto input = routeSetInputFromConsent(activation, consent, attachmentID, agent, companion);
  if (!input) return base::Fail(input.error());

  held lock(*this);
  if (closed_ || companionPrivate_.size() != 64) return base::Fail(ErrEnrollmentAuthorityClosed);
  const base::WallTime requestTime = store_->RequestTime();
  PreparedRouteSet result;
  Error err = store_->WithCurrentVerified([&](base::WallTime verifiedAt) -> Error {
    auto at = currentAuthorityTime(now, verifiedAt);
    if (!at) return ErrEnrollmentAuthorityClock;
    auto requestMS = requestTime.UnixMillis();
    if (!requestMS || *requestMS < 0 || requestTime > verifiedAt || requestTime < activation)
      return ErrEnrollmentActivationClock;
    auto continuous = clock_->Now();
    if (!continuous || *continuous < 0) return ErrEnrollmentAuthorityClock;
    auto produced = prepareCompanionRouteSet(*connection_, companionPrivate_.view(), &random_,
                                             *input, requestTime, *at, *continuous);
    if (!produced) return produced.error();
    if (Error remembered =
            rememberDeadline(produced->Bytes(), companion.IdentityKey, *continuous, *at))
      return remembered;
    {
      std::lock_guard deadlines(deadlineMu_);
      prepared_.emplace(base::crypto::Sha256(produced->Bytes()), *produced);
    }
    result = std::move(*produced);
    return Error();
  });
  if (err) return base::Fail(err);
  return result;
}

Error CompanionRouteSetAuthority::RequireCurrent(const cspenroll::EnrollmentConsent& consent,
                                                 const cspidentity::Binding& agent,
                                                 const cspidentity::Binding& companion,
                                                 base::WallTime now) {
  if (now.IsZero() || enteredHere()) return ErrAuthorityUnavailable;
  held lock(*this);
  if (closed_) return ErrAuthorityUnavailable;
  return store_->WithCurrentVerified([&](base::WallTime verifiedAt) -> Error {
    auto at = currentAuthorityTime(now, verifiedAt);
    if (!at) return ErrAuthorityClock;
    return requireCurrentAt(*at, consent, agent, companion);
  });
}

Error CompanionRouteSetAuthority::WithCurrentRouteSet(const cspenroll::EnrollmentConsent& consent,
                                                      const cspidentity::Binding& agent,
                                                      const cspidentity::Binding& companion,
                                                      base::WallTime now, const Commit& commit) {
  if (!commit || enteredHere()) return ErrCommitAuthority;
  held lock(*this);
  if (closed_) return ErrCommitAuthority;
  return store_->WithCurrentVerified([&](base::WallTime verifiedAt) -> Error {
    auto at = currentAuthorityTime(now, verifiedAt);
    if (!at || requireCurrentAt(*at, consent, agent, companion)) return ErrCommitAuthority;
    return commit(*at);
  });
}

void CompanionRouteSetAuthority::closeLocked() {
  if (closed_) return;
  base::Wipe(companionPrivate_.mutable_view());
  companionPrivate_.Clear();
  closed_ = true;
  std::lock_guard lock(deadlineMu_);
  preparedClosed_ = true;
  prepared_.clear();
}

void CompanionRouteSetAuthority::Close() {
  if (enteredHere()) {
    closeRequested_.store(true);
    return;
  }
  std::lock_guard lock(privateMu_);
  closeLocked();
}

base::Result<PreparedStatus2Reconciliation>
CompanionRouteSetAuthority::PrepareStatus2Reconciliation(const PreparedRouteSet& routeSet,
                                                         ByteView core, ByteView observation,
                                                         base::WallTime now) {
  if (!routeSet.present() || now.IsZero() || enteredHere())
    return base::Fail(ErrStatus2AuthorityUnavailable);
  held lock(*this);
  if (closed_ || companionPrivate_.size() != 64) return base::Fail(ErrStatus2AuthorityClosed);
  const parentBoundRouteSet set = routeSet.routeSet();
  PreparedStatus2Reconciliation result;
  Error err = store_->WithCurrentVerified([&](base::WallTime verifiedAt) -> Error {
    auto at = currentAuthorityTime(now, verifiedAt);
    auto continuous = clock_->Now();
    if (!at || !continuous || *continuous < 0 ||
        requireRememberedDeadline(set.encoded(), *continuous))
      return ErrStatus2Preparation;
    const ByteView publicKey = companionPrivate_.view().subspan(32);
    auto verified = verifyRouteSet(base::ToBytes(set.encoded()), publicKey);
    if (!verified || !sameDigest(verified->digest(), set.digest())) return ErrStatus2Preparation;
    auto retry = set.retry().body();
    auto waiting = DecodeWaitingObservation(observation);
    auto decodedCore = DecodeStatus2ReconciliationCore(core);
    const std::uint64_t atMS = millis(*at);
    std::uint64_t issuedAtMS = atMS;
    if (waiting && waiting->WaitingAtMS > atMS) {
      if (waiting->WaitingAtMS - atMS > kMaxCapabilityLifetimeMS) return ErrStatus2Preparation;
      issuedAtMS = waiting->WaitingAtMS;
    }
    if (!retry || !waiting || !decodedCore || decodedCore->Status != 2 ||
        retry->Role != kRoleStatus2NormalRetry || issuedAtMS >= retry->ExpiresAtMS)
      return ErrStatus2Preparation;

    Status2RouteReleaseBody body;
    body.Domain = std::string(kStatus2ReleaseDomain);
    body.Version = 1;
    body.RetryCapabilitySHA256 = base::NullableBytes(set.retry().digest());
    body.RetryRouteAuthorityID = retry->RouteAuthorityID;
    body.ParentConnectionInfoID = retry->ParentConnectionInfoID;
    body.EnrollmentID = retry->EnrollmentID;
    body.AttachmentID = retry->AttachmentID;
    body.AgentBindingSHA256 = retry->AgentBindingSHA256;
    body.CompanionBindingSHA256 = retry->CompanionBindingSHA256;
    body.ReconciliationCoreSHA256 = base::ToBytes(base::crypto::Sha256(core));
    body.WaitingObservationSHA256 = base::ToBytes(base::crypto::Sha256(observation));
    body.IssuedAtMS = issuedAtMS;
    body.ExpiresAtMS = retry->ExpiresAtMS;
    auto prepared = prepareStatus2Release(set, core, observation, body);
    if (!prepared) return ErrStatus2Preparation;

    base::SecretBytes input(prepared->signingBytes);
    auto signature = base::crypto::Ed25519Sign(companionPrivate_.view(), input.view());
    input.Clear();
    if (!signature) return ErrStatus2Preparation;
    auto release = bindStatus2ReleaseSignature(&*prepared, *signature, publicKey);
    base::Wipe(base::MutableByteView(*signature));
    if (!release) return ErrStatus2Preparation;

    auto state = std::make_shared<preparedStatus2State>();
    state->core = base::ToBytes(core);
    std::copy(set.retry().digest().begin(), set.retry().digest().end(),
              state->retryCapabilitySHA256.begin());
    state->release = std::move(*release);
    state->waitingObservation = base::ToBytes(observation);
    result = PreparedStatus2Reconciliation(std::move(state));
    return Error();
  });
  if (err || !result.present()) return base::Fail(ErrStatus2Preparation);
  return result;
}

void PrintTo(const CompanionRouteSetAuthority&, std::ostream* os) {
  *os << "post-Join Companion route set authority [redacted]";
}

}  // namespace csppostjoin
