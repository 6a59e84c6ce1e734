#include "companion/cspcustomeraccess/verifier.h"

#include <algorithm>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcustomeraccess/claim_rules.h"
#include "companion/cspidentity/account_document.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/text.h"

namespace cspcustomeraccess {
namespace {

constexpr std::string_view kSessionLabel{"Telvora customer runtime session v1\0", 36};

bool allZero(const Digest& d) { return base::crypto::IsAllZero(d); }

struct contextClaims {
  std::string Kind, ID;
  static constexpr auto JSONFields() {
    using C = contextClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&C::Kind>("kind"), JSONMember<&C::ID>("id"));
  }
};

struct leaseClaims {
  std::uint64_t Version = 0, IssuedAt = 0, NotBefore = 0, Expires = 0, Generation = 0, Sequence = 0,
                PolicyRevision = 0, UserEpoch = 0, CompanyEpoch = 0;
  std::string Issuer, Audience, LeaseID, PrincipalIssuer, Subject, ControllerKey, TargetKey,
      RegistryScope, SessionBinding;
  cspwire::JSONRaw Context, Rights;

  static constexpr auto JSONFields() {
    using C = leaseClaims;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&C::Version>("version"), JSONMember<&C::Issuer>("iss"),
        JSONMember<&C::Audience>("aud"), JSONMember<&C::IssuedAt>("iat"),
        JSONMember<&C::NotBefore>("nbf"), JSONMember<&C::Expires>("exp"),
        JSONMember<&C::LeaseID>("lease_id"), JSONMember<&C::Generation>("generation"),
        JSONMember<&C::Sequence>("sequence"), JSONMember<&C::PrincipalIssuer>("principal_issuer"),
        JSONMember<&C::Subject>("sub"), JSONMember<&C::Context>("context"),
        JSONMember<&C::ControllerKey>("controller_key_sha256"),
        JSONMember<&C::TargetKey>("target_key_sha256"),
        JSONMember<&C::RegistryScope>("registry_scope_sha256"),
        JSONMember<&C::SessionBinding>("session_binding_sha256"),
        JSONMember<&C::PolicyRevision>("policy_revision"), JSONMember<&C::UserEpoch>("user_epoch"),
        JSONMember<&C::CompanyEpoch>("company_epoch"), JSONMember<&C::Rights>("rights"));
  }
};

base::Error decodeClaims(base::ByteView payload, leaseClaims& c) {
  const auto text = base::AsString(payload);
  if (cspwire::RequireJSONObjectFields(text, kMaxClaimsBytes,
                                       {"version",
                                        "iss",
                                        "aud",
                                        "iat",
                                        "nbf",
                                        "exp",
                                        "lease_id",
                                        "generation",
                                        "sequence",
                                        "principal_issuer",
                                        "sub",
                                        "context",
                                        "controller_key_sha256",
                                        "target_key_sha256",
                                        "registry_scope_sha256",
                                        "session_binding_sha256",
                                        "policy_revision",
                                        "user_epoch",
                                        "company_epoch",
                                        "rights"}) ||
      cspwire::DecodeJSONObject(text, kMaxClaimsBytes, c))
    return ErrProofRejected;
  return {};
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool pathChar(char c) { return hostChar(c) || c == ':' || c == '@' || c == '/'; }
bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ipv6Literal(std::string_view h) {
  if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
  h = h.substr(1, h.size() - 2);
  std::size_t colons = 0;
  for (char c : h) {
    if (c == ':')
      ++colons;
    else if (!hexDigit(c) && c != '.')
      return false;
  }
  return colons >= 2;
}

}  // namespace

bool issuerValid(std::string_view issuer) {
  constexpr std::string_view kScheme = "https://";
  if (issuer.empty() || issuer.size() > 512 || !issuer.starts_with(kScheme) || issuer.back() == '/')
    return false;
  for (char c : issuer) {
    const auto u = static_cast<unsigned char>(c);
    // No white space, controls, backslash or bytes a URL printer would escape.
    if (u <= 0x20 || u >= 0x7F || c == '\\') return false;
  }
  const std::string_view rest = issuer.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // User information sits in the authority; "@" in the path is a plain path
  // character.
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    if (!ipv6Literal(host)) return false;
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar)) return false;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) return false;
      i += 2;
    } else if (!pathChar(path[i])) {
      return false;
    }
  }
  return true;
}

base::Bytes sessionBindingInput(const Digest& joinIntent, const Digest& controllerKey,
                                const Digest& targetKey, const Digest& registryScope) {
  const auto controller = base::crypto::Sha256(controllerKey);
  const auto target = base::crypto::Sha256(targetKey);
  return base::Concat(
      {base::AsBytes(kSessionLabel), joinIntent, controller, target, registryScope});
}

base::Result<Digest> SessionBindingDigest(const Digest& joinIntent, const Digest& controllerKey,
                                          const Digest& targetKey, const Digest& registryScope) {
  if (allZero(joinIntent) || allZero(controllerKey) || allZero(targetKey) || allZero(registryScope))
    return base::Fail(ErrProofRejected);
  return base::crypto::Sha256(
      sessionBindingInput(joinIntent, controllerKey, targetKey, registryScope));
}

base::Error Binding::Validate() const {
  if (!issuerValid(PrincipalIssuer) || !cspwire::CanonicalUUID(Subject) ||
      !cspwire::CanonicalUUID(ContextID) || allZero(ControllerKeySHA256) ||
      allZero(TargetKeySHA256) || allZero(RegistryScopeSHA256) || allZero(SessionBindingSHA256) ||
      UserEpoch > kMaxUnsigned63 || CompanyEpoch > kMaxUnsigned63)
    return ErrProofRejected;
  const bool privateContext = ContextKind == "private" && ContextID == Subject && CompanyEpoch == 0;
  if (!privateContext && ContextKind != "company") return ErrProofRejected;
  return {};
}

void PrintTo(const Binding& b, std::ostream* os) { *os << b.String(); }
void PrintTo(const VerifiedLease& l, std::ostream* os) { *os << l.String(); }
void PrintTo(const ReservedPolicy& p, std::ostream* os) { *os << p.String(); }
void PrintTo(const Verifier& v, std::ostream* os) { *os << v.String(); }

// ---- Verifier -----------------------------------------------------------------

base::Result<std::shared_ptr<Verifier>> NewAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& admission) {
  auto clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(ErrClockUnavailable);
  return newAdmissionVerifier(policy, admission, std::move(*clock));
}

base::Result<std::shared_ptr<Verifier>> newAdmissionVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const AdmissionBinding& admission,
    std::shared_ptr<continuous::Clock> clock) {
  auto session = SessionBindingDigest(admission.JoinIntent, admission.ControllerKey,
                                      admission.TargetKey, admission.RegistryScope);
  if (!session || !clock) return base::Fail(ErrProofRejected);
  std::shared_ptr<Verifier> v(new Verifier());
  v->policy_ = policy;
  v->clock_ = std::move(clock);
  v->binding_.ControllerKeySHA256 = base::crypto::Sha256(admission.ControllerKey);
  v->binding_.TargetKeySHA256 = base::crypto::Sha256(admission.TargetKey);
  v->binding_.RegistryScopeSHA256 = admission.RegistryScope;
  v->binding_.SessionBindingSHA256 = *session;
  v->admission_ = admission;
  if (!v->now()) return base::Fail(ErrClockUnavailable);
  return v;
}

base::Result<std::shared_ptr<Verifier>> newVerifier(
    const cspidentity::AccountVerificationPolicy& policy, const Binding& binding,
    std::shared_ptr<continuous::Clock> clock) {
  if (binding.Validate() || !clock) return base::Fail(ErrProofRejected);
  std::shared_ptr<Verifier> v(new Verifier());
  v->policy_ = policy;
  v->clock_ = std::move(clock);
  v->binding_ = binding;
  if (!v->now()) return base::Fail(ErrClockUnavailable);
  return v;
}

base::Result<base::Duration> Verifier::now() {
  std::lock_guard lock(mu_);
  if (clockInvalid_ || !clock_) return base::Fail(ErrClockUnavailable);
  auto reading = clock_->Now();
  if (!reading || *reading < 0 || base::Duration(*reading) < last_) {
    clockInvalid_ = true;
    return base::Fail(ErrClockUnavailable);
  }
  last_ = base::Duration(*reading);
  return last_;
}

base::Error Verifier::claimOwner(const Digest&) {
  std::lock_guard lock(mu_);
  if (ownerUsed_ || clockInvalid_) return ErrProofRejected;
  ownerUsed_ = true;
  return {};
}

base::Result<std::tuple<VerifiedLease, Binding>> Verifier::verifyPhase(std::string_view token,
                                                                       const TimeBounds& bounds,
                                                                       Phase phase) {
  const auto rejected = base::Fail(ErrProofRejected);
  if (!bounds || (phase == Phase::Lease && admission_)) return rejected;
  auto anchor = now();
  if (!anchor) return base::Fail(anchor.error());

  auto at = readBoundsMillis(bounds);
  if (!at) return rejected;

  const bool reservation = phase == Phase::Reservation;
  const std::string_view typ = reservation ? kReservationType : kLeaseType;
  const std::string_view aud = reservation ? kReservationAudience : kLeaseAudience;
  const std::uint64_t maxLifetimeS =
      reservation ? kReservationLifetimeSeconds : kLeaseLifetimeSeconds;

  auto payload = verifiedClaimsPayload(policy_, token, typ, aud, *at);
  if (!payload) return rejected;
  WipeOnExit wipe{*payload};

  leaseClaims c;
  contextClaims context;
  if (decodeClaims(*payload, c)) return rejected;
  if (!leaseCountersValid(c, reservation, maxLifetimeS)) return rejected;
  if (cspwire::RequireJSONObjectFields(c.Context.Text, kMaxClaimSectionBytes, {"kind", "id"}) ||
      cspwire::DecodeJSONObject(c.Context.Text, kMaxClaimSectionBytes, context))
    return rejected;
  auto rights = decodeRights(c.Rights.Text);
  if (!rights) return rejected;

  Binding expected = binding_;
  if (reservation && admission_) {
    expected.PrincipalIssuer = c.PrincipalIssuer;
    expected.Subject = c.Subject;
    expected.ContextKind = context.Kind;
    expected.ContextID = context.ID;
  }
  if (reservation) {
    expected.UserEpoch = c.UserEpoch;
    expected.CompanyEpoch = c.CompanyEpoch;
  }
  if (expected.Validate()) return rejected;
  if (c.PrincipalIssuer != expected.PrincipalIssuer || c.Subject != expected.Subject ||
      context.Kind != expected.ContextKind || context.ID != expected.ContextID ||
      !base64urlOf(c.ControllerKey, expected.ControllerKeySHA256) ||
      !base64urlOf(c.TargetKey, expected.TargetKeySHA256) ||
      !base64urlOf(c.RegistryScope, expected.RegistryScopeSHA256) ||
      !base64urlOf(c.SessionBinding, expected.SessionBindingSHA256) ||
      c.UserEpoch != expected.UserEpoch || c.CompanyEpoch != expected.CompanyEpoch)
    return rejected;
  if (phase == Phase::Lease && !leaseID_.empty() &&
      (c.LeaseID != leaseID_ || c.Generation != generation_))
    return rejected;

  auto lifetime = proofLifetime(c.Expires, at->upper, maxLifetimeS, *anchor);
  if (!lifetime) return rejected;

  VerifiedLease lease;
  lease.source_ = shared_from_this();
  lease.leaseID_ = c.LeaseID;
  lease.generation_ = c.Generation;
  lease.sequence_ = c.Sequence;
  lease.policyRevision_ = c.PolicyRevision;
  lease.issuedAt_ = c.IssuedAt;
  lease.expiresAt_ = c.Expires;
  lease.digest_ = base::crypto::Sha256(base::AsBytes(token));
  lease.rights_ = *rights;
  lease.anchor_ = *anchor;
  lease.duration_ = *lifetime;

  auto reading = now();
  if (!reading) return base::Fail(reading.error());
  if (*reading < *anchor || *lifetime - (*reading - *anchor) <= base::Duration::zero())
    return rejected;
  return std::tuple{std::move(lease), std::move(expected)};
}

base::Result<ReservedPolicy> Verifier::VerifyReservation(std::string_view token,
                                                         const TimeBounds& bounds) {
  // Only the Join's admission verifier stores a reservation: a reservation
  // stored on an active verifier could be activated a second time.
  if (!admission_) return base::Fail(ErrProofRejected);
  auto checked = verifyPhase(token, bounds, Phase::Reservation);
  if (!checked) return base::Fail(checked.error());
  auto& [proof, binding] = *checked;
  std::lock_guard lock(mu_);
  // The stored copy does not own its verifier (that would be a cycle); the
  // copies handed out do.
  auto handedOut = [this](ReservedPolicy stored) {
    stored.source_ = shared_from_this();
    stored.proof_.source_ = stored.source_;
    return stored;
  };
  if (reservation_) {
    if (!base::crypto::ConstantTimeEqual(reservation_->proof_.digest_, proof.digest_))
      return base::Fail(ErrProofRejected);
    return handedOut(*reservation_);
  }
  if (ownerUsed_ || activeTaken_) return base::Fail(ErrProofRejected);
  ReservedPolicy policy;
  policy.proof_ = std::move(proof);
  policy.proof_.source_ = nullptr;
  policy.binding_ = std::move(binding);
  policy.compact_ = std::string(token);
  reservation_ = policy;
  return handedOut(std::move(policy));
}

base::Result<std::shared_ptr<Verifier>> Verifier::ActivateReservation(
    const ReservedPolicy& policy) {
  if (policy.source_.get() != this) return base::Fail(ErrProofRejected);
  return policy.ActiveVerifier();
}

base::Result<VerifiedLease> Verifier::Verify(std::string_view token, const TimeBounds& bounds) {
  auto checked = verifyPhase(token, bounds, Phase::Lease);
  if (!checked) return base::Fail(checked.error());
  return std::get<0>(std::move(*checked));
}

// ---- VerifiedLease --------------------------------------------------------------

base::Result<base::Duration> VerifiedLease::remaining() const {
  if (!source_) return base::Fail(ErrProofRejected);
  auto reading = source_->now();
  if (!reading) return base::Fail(reading.error());
  if (*reading < anchor_ || duration_ <= base::Duration::zero()) return base::Fail(ErrLeaseEnded);
  const base::Duration left = duration_ - (*reading - anchor_);
  if (left <= base::Duration::zero()) return base::Fail(ErrLeaseEnded);
  return left;
}

base::Error VerifiedLease::RequireCurrent() const {
  auto left = remaining();
  return left ? base::Error() : left.error();
}

base::Result<base::Duration> VerifiedLease::Remaining() const { return remaining(); }

base::Result<cspcustomeraccess::MediaLimits> VerifiedLease::MediaLimits() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return cspcustomeraccess::MediaLimits{true, rights_.Bitrate, rights_.Files};
}

base::Result<cspcustomeraccess::ReleaseReference> VerifiedLease::ReleaseReference() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return cspcustomeraccess::ReleaseReference{leaseID_, generation_, sequence_,
                                             source_->controllerKeySHA256()};
}

// ---- ReservedPolicy -------------------------------------------------------------

base::Error ReservedPolicy::RequireCurrent() const {
  if (!source_ || proof_.source_.get() != source_.get() || proof_.sequence_ != 0)
    return ErrProofRejected;
  return proof_.RequireCurrent();
}

base::Result<std::tuple<bool, std::string>> ReservedPolicy::Constrain(
    bool agent, std::string_view media) const {
  if (RequireCurrent()) return base::Fail(ErrProofRejected);
  if (media == "none") {
    if (agent && proof_.rights_.Agent) return std::tuple{true, std::string(media)};
    return base::Fail(ErrProofRejected);
  }
  if (media == "view" || media == "interactive")
    return std::tuple{agent && proof_.rights_.Agent, std::string(media)};
  return base::Fail(ErrProofRejected);
}

base::Result<cspcustomeraccess::Binding> ReservedPolicy::Binding() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return binding_;
}

Digest ReservedPolicy::SHA256() const { return base::crypto::Sha256(base::AsBytes(compact_)); }

base::Result<std::shared_ptr<Verifier>> ReservedPolicy::ActiveVerifier() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  auto active = newVerifier(source_->policy_, binding_, source_->clock_);
  if (!active) return base::Fail(active.error());
  std::lock_guard lock(source_->mu_);
  if (source_->activeTaken_ || source_->clockInvalid_ || !source_->reservation_ ||
      !base::crypto::ConstantTimeEqual(source_->reservation_->proof_.digest_, proof_.digest_))
    return base::Fail(ErrProofRejected);
  source_->activeTaken_ = true;
  (*active)->leaseID_ = proof_.leaseID_;
  (*active)->generation_ = proof_.generation_;
  return active;
}

base::Result<cspcustomeraccess::ReleaseReference> ReservedPolicy::ReleaseReference() const {
  if (base::Error err = RequireCurrent()) return base::Fail(err);
  return cspcustomeraccess::ReleaseReference{proof_.leaseID_, proof_.generation_, 0,
                                             binding_.ControllerKeySHA256};
}

}  // namespace cspcustomeraccess
