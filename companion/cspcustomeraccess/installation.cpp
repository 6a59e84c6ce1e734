#include "companion/cspcustomeraccess/installation.h"

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "companion/cspcustomeraccess/claim_rules.h"
#include "companion/cspcustomeraccess/target_commit_rules.h"
#include "companion/cspidentity/account_document.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/json.h"

namespace cspcustomeraccess {
namespace {

constexpr std::size_t kMaxInstallationClaimsBytes = 4096;

bool allZero(const Digest& d) { return base::crypto::IsAllZero(d); }
bool same(const Digest& a, const Digest& b) { return base::crypto::ConstantTimeEqual(a, b); }

struct installationClaims {
  std::uint64_t Version = 0, IssuedAt = 0, NotBefore = 0, Expires = 0, Generation = 0, Sequence = 0,
                PolicyRevision = 0;
  std::string Issuer, Audience, PrincipalKind, LeaseID, InstallationKey, ControllerKey, TargetKey,
      RegistryScope, SessionBinding, StartNonce;
  cspwire::JSONRaw Rights;

  static constexpr auto JSONFields() {
    using C = installationClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::PrincipalKind>("principal_kind"),
        JSONMember<&C::IssuedAt>("iat"), JSONMember<&C::NotBefore>("nbf"),
        JSONMember<&C::Expires>("exp"), JSONMember<&C::LeaseID>("lease_id"),
        JSONMember<&C::Generation>("generation"), JSONMember<&C::Sequence>("sequence"),
        JSONMember<&C::PolicyRevision>("policy_revision"),
        JSONMember<&C::InstallationKey>("installation_key_sha256"),
        JSONMember<&C::ControllerKey>("controller_key_sha256"),
        JSONMember<&C::TargetKey>("target_key_sha256"),
        JSONMember<&C::RegistryScope>("registry_scope_sha256"),
        JSONMember<&C::SessionBinding>("session_binding_sha256"),
        JSONMember<&C::StartNonce>("start_nonce"), JSONMember<&C::Rights>("rights"));
  }
};

// A window anchored at `anchor` of length `duration` is open at `now`.
bool windowOpen(const installationProof& p, base::Duration now) {
  return p.duration > base::Duration::zero() && now >= p.anchor && now - p.anchor < p.duration;
}

std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool validEnvelopeShape(std::string_view text) {
  TargetCommitEnvelope e;
  return !cspwire::RequireJSONObjectFields(
             text, kMaxTargetCommitEnvelopeBytes,
             {"version", "payload", "target_public_key", "signature"}) &&
         !cspwire::DecodeJSONObject(text, kMaxTargetCommitEnvelopeBytes, e) && e.Version == 1 &&
         !e.Payload.empty() && !e.TargetPublicKey.empty() && !e.Signature.empty();
}

}  // namespace

// ---- Session binding ----------------------------------------------------------------

base::Result<base::Bytes> installationSessionBindingInput(
    const Digest& installationKeySHA256, const Digest& controllerKey, const Digest& targetKey,
    const Digest& registryScope, const Digest& joinIntent, const Digest& startNonce) {
  cspwire::CborWriter w(238);
  w.Head(4, 7);
  w.Text(kInstallationSessionLabel);
  w.ByteString(installationKeySHA256);
  w.ByteString(base::crypto::Sha256(controllerKey));
  w.ByteString(base::crypto::Sha256(targetKey));
  w.ByteString(registryScope);
  w.ByteString(joinIntent);
  w.ByteString(startNonce);
  if (w.failed()) return base::Fail(ErrProofRejected);
  return base::Bytes(w.bytes());
}

base::Result<Digest> InstallationSessionBindingDigest(
    const Digest& installationKeySHA256, const Digest& controllerKey, const Digest& targetKey,
    const Digest& registryScope, const Digest& joinIntent, const Digest& startNonce) {
  if (allZero(installationKeySHA256) || allZero(controllerKey) || allZero(targetKey) ||
      allZero(registryScope) || allZero(joinIntent) || allZero(startNonce))
    return base::Fail(ErrProofRejected);
  auto input = installationSessionBindingInput(installationKeySHA256, controllerKey, targetKey,
                                               registryScope, joinIntent, startNonce);
  if (!input) return base::Fail(input.error());
  return base::crypto::Sha256(*input);
}

base::Error InstallationBinding::Validate() const {
  if (allZero(InstallationKeySHA256) || allZero(ControllerKeySHA256) || allZero(TargetKeySHA256) ||
      allZero(RegistryScopeSHA256) || allZero(SessionBindingSHA256) || allZero(StartNonce))
    return ErrProofRejected;
  return {};
}

base::Error InstallationBinding::RequireObservedAdmission(const AdmissionBinding& observed) const {
  if (Validate() || !same(base::crypto::Sha256(observed.ControllerKey), ControllerKeySHA256) ||
      !same(base::crypto::Sha256(observed.TargetKey), TargetKeySHA256) ||
      !same(observed.RegistryScope, RegistryScopeSHA256))
    return ErrProofRejected;
  auto session = InstallationSessionBindingDigest(InstallationKeySHA256, observed.ControllerKey,
                                                  observed.TargetKey, observed.RegistryScope,
                                                  observed.JoinIntent, StartNonce);
  if (!session || !same(*session, SessionBindingSHA256)) return ErrProofRejected;
  return {};
}

void PrintTo(const InstallationBinding& b, std::ostream* os) { *os << b.String(); }
void PrintTo(const InstallationReservedPolicy& p, std::ostream* os) { *os << p.String(); }
void PrintTo(const VerifiedInstallationLease& l, std::ostream* os) { *os << l.String(); }
void PrintTo(const InstallationVerifier& v, std::ostream* os) { *os << v.String(); }
void PrintTo(const installationTargetInitialization& d, std::ostream* os) { *os << d.String(); }

// ---- Clock and proofs ---------------------------------------------------------------

base::Result<base::Duration> installationClock::Now() {
  std::lock_guard lock(mu_);
  if (invalid_ || !clock_) return base::Fail(ErrClockUnavailable);
  auto reading = clock_->Now();
  if (!reading || *reading < 0 || base::Duration(*reading) < last_) {
    invalid_ = true;
    return base::Fail(ErrClockUnavailable);
  }
  last_ = base::Duration(*reading);
  return last_;
}

base::Result<base::Duration> installationProof::remaining() const {
  if (!source) return base::Fail(ErrProofRejected);
  auto first = source->clock_->Now();
  if (!first) return base::Fail(first.error());
  bool terminal = false;
  {
    std::lock_guard lock(source->mu_);
    terminal = source->terminal_;
  }
  auto now = source->clock_->Now();
  if (!now) return base::Fail(now.error());
  if (terminal || !windowOpen(*this, *now)) return base::Fail(ErrLeaseEnded);
  return anchor + duration - *now;
}

// ---- Verifier -----------------------------------------------------------------------

base::Result<std::shared_ptr<InstallationVerifier>> NewInstallationAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& observed) {
  auto clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(ErrClockUnavailable);
  return newInstallationAdmissionVerifier(policy, observed, std::move(*clock));
}

base::Result<std::shared_ptr<InstallationVerifier>> newInstallationAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& observed,
    std::shared_ptr<continuous::Clock> clock) {
  if (!clock) return base::Fail(ErrClockUnavailable);
  if (allZero(observed.ControllerKey) || allZero(observed.TargetKey) ||
      allZero(observed.RegistryScope) || allZero(observed.JoinIntent))
    return base::Fail(ErrProofRejected);
  auto shared = std::make_shared<installationClock>(std::move(clock));
  if (auto first = shared->Now(); !first) return base::Fail(first.error());
  std::shared_ptr<InstallationVerifier> v(new InstallationVerifier());
  v->policy_ = policy;
  v->clock_ = std::move(shared);
  v->observed_ = observed;
  return v;
}

base::Result<installationProof> InstallationVerifier::verify(std::string_view token,
                                                             const TimeBounds& bounds, bool lease) {
  const auto rejected = base::Fail(ErrProofRejected);
  if (!bounds) return rejected;
  {
    std::lock_guard lock(mu_);
    if (terminal_ || active_ != lease) return rejected;
  }
  auto anchor = clock_->Now();
  if (!anchor) return base::Fail(anchor.error());
  auto at = readBoundsMillis(bounds);
  if (!at) return rejected;

  const std::string_view typ = lease ? kInstallationLeaseType : kInstallationReservationType;
  const std::string_view aud =
      lease ? kInstallationLeaseAudience : kInstallationReservationAudience;
  const std::uint64_t maxLifetimeS = lease ? 60 : 120;
  auto payload = verifiedClaimsPayload(policy_, token, typ, aud, *at);
  if (!payload) return rejected;
  WipeOnExit wipe{*payload};

  const auto text = base::AsString(*payload);
  installationClaims c;
  if (cspwire::RequireJSONObjectFields(
          text, kMaxInstallationClaimsBytes,
          {"version", "iss", "aud", "principal_kind", "iat", "nbf", "exp", "lease_id", "generation",
           "sequence", "policy_revision", "installation_key_sha256", "controller_key_sha256",
           "target_key_sha256", "registry_scope_sha256", "session_binding_sha256", "start_nonce",
           "rights"}) ||
      cspwire::DecodeJSONObject(text, kMaxInstallationClaimsBytes, c))
    return rejected;
  if (c.PrincipalKind != "installation" || !leaseCountersValid(c, !lease, maxLifetimeS) ||
      c.Expires > kMaxExpSeconds)
    return rejected;
  auto rights = decodeRights(c.Rights.Text);
  if (!rights) return rejected;

  InstallationBinding binding;
  const std::pair<const std::string*, Digest*> values[] = {
      {&c.InstallationKey, &binding.InstallationKeySHA256},
      {&c.ControllerKey, &binding.ControllerKeySHA256},
      {&c.TargetKey, &binding.TargetKeySHA256},
      {&c.RegistryScope, &binding.RegistryScopeSHA256},
      {&c.SessionBinding, &binding.SessionBindingSHA256},
      {&c.StartNonce, &binding.StartNonce}};
  for (const auto& [claim, out] : values) {
    auto decoded = decodeDigest32(*claim);
    if (!decoded || allZero(*decoded)) return rejected;
    *out = *decoded;
  }
  if (observed_) {
    if (binding.RequireObservedAdmission(*observed_)) return rejected;
  } else if (!same(binding.InstallationKeySHA256, binding_.InstallationKeySHA256) ||
             !same(binding.ControllerKeySHA256, binding_.ControllerKeySHA256) ||
             !same(binding.TargetKeySHA256, binding_.TargetKeySHA256) ||
             !same(binding.RegistryScopeSHA256, binding_.RegistryScopeSHA256) ||
             !same(binding.SessionBindingSHA256, binding_.SessionBindingSHA256) ||
             !same(binding.StartNonce, binding_.StartNonce)) {
    return rejected;
  }
  if (lease && (c.LeaseID != leaseID_ || c.Generation != generation_)) return rejected;

  auto lifetime = proofLifetime(c.Expires, at->upper, maxLifetimeS, *anchor);
  if (!lifetime) return rejected;

  installationProof proof;
  proof.source = shared_from_this();
  proof.binding = binding;
  proof.leaseID = c.LeaseID;
  proof.generation = c.Generation;
  proof.sequence = c.Sequence;
  proof.revision = c.PolicyRevision;
  proof.issuedAt = c.IssuedAt;
  proof.expiresAt = c.Expires;
  proof.digest = base::crypto::Sha256(base::AsBytes(token));
  proof.rights = *rights;
  proof.anchor = *anchor;
  proof.duration = *lifetime;
  if (auto left = proof.remaining(); !left) return base::Fail(left.error());
  return proof;
}

base::Result<InstallationReservedPolicy> InstallationVerifier::VerifyReservation(
    std::string_view token, const TimeBounds& bounds) {
  auto proof = verify(token, bounds, false);
  if (!proof) return base::Fail(proof.error());
  std::lock_guard lock(mu_);
  auto now = clock_->Now();
  if (!now) return base::Fail(now.error());
  if (terminal_ || activeTaken_) return base::Fail(ErrProofRejected);
  if (!windowOpen(*proof, *now)) {
    terminal_ = true;
    return base::Fail(ErrLeaseEnded);
  }
  if (reservation_) {
    if (!same(reservation_->proof_.digest, proof->digest)) return base::Fail(ErrProofRejected);
    if (!windowOpen(reservation_->proof_, *now)) {
      terminal_ = true;
      return base::Fail(ErrLeaseEnded);
    }
    InstallationReservedPolicy stored = *reservation_;
    stored.proof_.source = shared_from_this();
    return stored;
  }
  InstallationReservedPolicy policy;
  policy.proof_ = std::move(*proof);
  policy.compact_ = std::string(token);
  // The stored copy does not own its verifier (that would be a cycle).
  reservation_ = policy;
  reservation_->proof_.source = nullptr;
  return policy;
}

base::Result<std::shared_ptr<InstallationVerifier>> InstallationVerifier::ActivateReservation(
    const InstallationReservedPolicy& policy) {
  if (policy.proof_.source.get() != this) return base::Fail(ErrProofRejected);
  return policy.ActiveVerifier();
}

base::Result<VerifiedInstallationLease> InstallationVerifier::Verify(std::string_view token,
                                                                     const TimeBounds& bounds) {
  auto proof = verify(token, bounds, true);
  if (!proof) return base::Fail(proof.error());
  std::lock_guard lock(mu_);
  auto now = clock_->Now();
  if (!now) return base::Fail(now.error());
  if (terminal_) return base::Fail(ErrLeaseEnded);
  if (!windowOpen(*proof, *now)) {
    terminal_ = true;
    return base::Fail(ErrLeaseEnded);
  }
  VerifiedInstallationLease next;
  next.proof_ = std::move(*proof);
  // The stored latest lease does not own its verifier; copies handed out do.
  auto store = [this](const VerifiedInstallationLease& lease) {
    latest_ = lease;
    latest_->proof_.source = nullptr;
  };
  if (!latest_) {
    store(next);
    return next;
  }
  const installationProof& last = latest_->proof_;
  // A renewal that arrives after its predecessor ran out ends the chain.
  if (!windowOpen(last, *now)) {
    terminal_ = true;
    return base::Fail(ErrLeaseEnded);
  }
  const installationProof& p = next.proof_;
  if (p.sequence < last.sequence || p.revision < last.revision || p.issuedAt < last.issuedAt)
    return base::Fail(ErrProofRejected);
  if (p.sequence == last.sequence) {
    if (!same(p.digest, last.digest)) return base::Fail(ErrProofRejected);
    VerifiedInstallationLease stored = *latest_;
    stored.proof_.source = shared_from_this();
    return stored;
  }
  if (p.revision != last.revision || p.rights == last.rights) {
    store(next);
    return next;
  }
  return base::Fail(ErrProofRejected);
}

// ---- Reservation and lease values -----------------------------------------------------

base::Error InstallationReservedPolicy::RequireCurrent() const {
  auto left = proof_.remaining();
  return left ? base::Error() : left.error();
}

base::Result<InstallationBinding> InstallationReservedPolicy::Binding() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return proof_.binding;
}

base::Result<std::tuple<bool, std::string>> InstallationReservedPolicy::Constrain(
    bool agent, std::string_view media) const {
  if (RequireCurrent()) return base::Fail(ErrProofRejected);
  if (!(media == "view" || media == "interactive" || (media == "none" && agent)))
    return base::Fail(ErrProofRejected);
  const bool granted = agent && proof_.rights.Agent;
  if (media == "none" && !granted) return base::Fail(ErrProofRejected);
  return std::tuple{granted, std::string(media)};
}

base::Result<std::shared_ptr<InstallationVerifier>> InstallationReservedPolicy::ActiveVerifier()
    const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  InstallationVerifier& source = *proof_.source;
  std::lock_guard lock(source.mu_);
  if (source.active_ || source.activeTaken_ || source.terminal_ || !source.reservation_ ||
      !same(source.reservation_->proof_.digest, proof_.digest))
    return base::Fail(ErrProofRejected);
  auto now = source.clock_->Now();
  if (!now) return base::Fail(now.error());
  if (!windowOpen(proof_, *now)) {
    source.terminal_ = true;
    return base::Fail(ErrLeaseEnded);
  }
  source.activeTaken_ = true;
  std::shared_ptr<InstallationVerifier> active(new InstallationVerifier());
  active->policy_ = source.policy_;
  active->clock_ = source.clock_;
  active->binding_ = proof_.binding;
  active->active_ = true;
  active->leaseID_ = proof_.leaseID;
  active->generation_ = proof_.generation;
  return active;
}

base::Result<cspcustomeraccess::ReleaseReference> InstallationReservedPolicy::ReleaseReference()
    const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return cspcustomeraccess::ReleaseReference{proof_.leaseID, proof_.generation, 0,
                                             proof_.binding.ControllerKeySHA256};
}

base::Error VerifiedInstallationLease::RequireCurrent() const {
  auto left = proof_.remaining();
  return left ? base::Error() : left.error();
}

base::Result<cspcustomeraccess::ReleaseReference> VerifiedInstallationLease::ReleaseReference()
    const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return cspcustomeraccess::ReleaseReference{proof_.leaseID, proof_.generation, proof_.sequence,
                                             proof_.binding.ControllerKeySHA256};
}

base::Result<cspcustomeraccess::MediaLimits> VerifiedInstallationLease::MediaLimits() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return cspcustomeraccess::MediaLimits{true, proof_.rights.Bitrate, proof_.rights.Files};
}

// ---- Target commit ----------------------------------------------------------------------

namespace {
commitReservation installationCommit(const InstallationReservedPolicy& policy) {
  commitReservation r;
  r.reservationDigest = policy.SHA256();
  r.sessionBinding = policy.proof().binding.SessionBindingSHA256;
  r.targetKeySHA256 = policy.proof().binding.TargetKeySHA256;
  r.agentRight = policy.proof().rights.Agent;
  r.expiresAt = policy.proof().expiresAt;
  r.requireCurrent = [&policy] { return policy.RequireCurrent(); };
  r.constrain = [&policy](bool agent, std::string_view media) {
    return policy.Constrain(agent, media);
  };
  r.installation = true;
  return r;
}
}  // namespace

base::Result<std::tuple<std::string, base::Bytes>> InstallationReservedPolicy::TargetCommitMessage(
    bool agent, std::string_view media, const TimeBounds& bounds, base::Duration backdate,
    const Digest& nativeBinding) const {
  return buildTargetCommit(installationCommit(*this), agent, media, bounds, backdate,
                           nativeBinding);
}

base::Result<TargetCommitPayload> InstallationReservedPolicy::VerifyTargetCommit(
    std::string_view envelope, const TimeBounds& bounds) const {
  return verifyTargetCommit(installationCommit(*this), envelope, bounds);
}

// ---- Initialization document ------------------------------------------------------------

bool validInstallationTargetInitialization(const installationTargetInitialization& d) {
  return d.Version == 1 && !d.TargetServiceGrant.empty() &&
         d.TargetServiceGrant.size() <= kMaxTargetServiceGrantBytes &&
         validEnvelopeShape(d.TargetCommit.Text);
}

base::Result<std::string> encodeInstallationTargetInitialization(std::string_view envelope,
                                                                 std::string_view grant) {
  installationTargetInitialization d{1, cspwire::JSONRaw{std::string(envelope)},
                                     std::string(grant)};
  // JSON text is UTF-8: a grant that is not cannot be written as a string.
  if (!validInstallationTargetInitialization(d) || !base::ValidUTF8(grant))
    return base::Fail(ErrProofRejected);
  std::string out = "{\"version\":1,\"target_commit\":" + d.TargetCommit.Text +
                    ",\"target_service_grant\":" + jsonString(grant) + "}";
  if (out.size() > kMaxInstallationInitializationBytes) {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return base::Fail(ErrProofRejected);
  }
  return out;
}

base::Result<installationTargetInitialization> decodeInstallationTargetInitialization(
    std::string_view text) {
  installationTargetInitialization d;
  if (cspwire::RequireJSONObjectFields(text, kMaxInstallationInitializationBytes,
                                       {"version", "target_commit", "target_service_grant"}) ||
      cspwire::DecodeJSONObject(text, kMaxInstallationInitializationBytes, d) ||
      !validInstallationTargetInitialization(d))
    return base::Fail(ErrProofRejected);
  return d;
}

}  // namespace cspcustomeraccess

// ---- The installation verifier as an owner's lifetime source ----------------------------

namespace cspcustomeraccess {

base::Result<base::Duration> InstallationVerifier::now() {
  if (!clock_) return base::Fail(ErrClockUnavailable);
  return clock_->Now();
}

base::Error InstallationVerifier::claimOwner(const Digest& leaseDigest) {
  std::lock_guard lock(mu_);
  if (!active_ || ownerUsed_ || terminal_ || !latest_ || !same(leaseDigest, latest_->proof_.digest))
    return ErrProofRejected;
  auto reading = clock_->Now();
  if (!reading) return reading.error();
  if (!windowOpen(latest_->proof_, *reading)) {
    terminal_ = true;
    return ErrLeaseEnded;
  }
  ownerUsed_ = true;
  return base::Error();
}

base::Result<VerifiedLease> ownerLease(const VerifiedInstallationLease& lease) {
  const installationProof& p = lease.proof();
  if (auto left = p.remaining(); !left) return base::Fail(left.error());
  InstallationVerifier& v = *p.source;
  {
    std::lock_guard lock(v.mu_);
    if (!v.active_ || p.sequence == 0 || !(p.binding == v.binding_) || p.leaseID != v.leaseID_ ||
        p.generation != v.generation_)
      return base::Fail(ErrProofRejected);
  }
  VerifiedLease out;
  out.source_ = p.source;
  out.leaseID_ = p.leaseID;
  out.generation_ = p.generation;
  out.sequence_ = p.sequence;
  out.policyRevision_ = p.revision;
  out.issuedAt_ = p.issuedAt;
  out.expiresAt_ = p.expiresAt;
  out.digest_ = p.digest;
  out.rights_ = p.rights;
  out.anchor_ = p.anchor;
  out.duration_ = p.duration;
  return out;
}

}  // namespace cspcustomeraccess
