#include "companion/cspregistryv2/client.h"

#include <limits>

#include "base/ct.h"
#include "companion/cspregistryv2/client_trust.h"
#include "companion/cspregistryv2/payload_checks.h"
#include "companion/cspregistryv2/registry_execution_stage.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace cspregistryv2 {
namespace {

constexpr std::int64_t kLifetimeNS = std::chrono::nanoseconds(kPreparedLifetime).count();

bool sameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// sameRegistryBundle(held.bundle(), authority.bundle()), comparing the
// encodings both keep when the authority keeps one.
bool heldIsAuthorityBundle(const heldRegistryBundle& held,
                           const authenticatedClientAuthority& authority) {
  if (const auto* kept = authority.bundleEncoding())
    return sameRegistryBundleEncoding(held.encoding(), *kept);
  return sameRegistryBundle(held.bundle(), authority.bundle());
}

// sameRegistryBundle(bundle, authority.bundle()), against the authority's
// kept encoding when it has one.
bool authorityBundle(const authenticatedClientAuthority& authority,
                     const cspidentity::RegistryTrustBundle& bundle) {
  if (const auto* kept = authority.bundleEncoding()) return sameRegistryBundle(bundle, *kept);
  return sameRegistryBundle(bundle, authority.bundle());
}

}  // namespace

heldRegistryBundle::heldRegistryBundle(cspidentity::RegistryTrustBundle bundle)
    : checked_(std::move(bundle)), encoding_(registryBundleEncoding(checked_.bundle())) {}

bool notBefore1970(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms && *ms >= 0;
}

// ---- preparedRequest --------------------------------------------------------

preparedRequest::~preparedRequest() { base::Wipe(encoded); }

base::Error preparedRequest::checkAndAdvanceClocksLocked(base::WallTime w, std::int64_t c) {
  base::WallTime mark = wallHighWater;
  if (w.IsZero() || mark.IsZero() || c < 0 || c < continuousHighWater) return ErrPreparedClock;
  auto ahead = mark.Since(w);
  if (!ahead) return ErrPreparedClock;
  if (*ahead > kWallRollbackAllowance) return ErrWallClockRolledBack;
  wallHighWater = mark > w ? mark : w;
  continuousHighWater = c;
  return {};
}

base::Result<std::pair<base::WallTime, std::int64_t>> preparedRequest::captureAndAdvanceClocks(
    const Client& client) {
  if (!client.parts_.wallClock || !client.parts_.continuous)
    return base::Fail(ErrPreparedUnavailable);
  std::lock_guard state(stateMu);
  std::lock_guard fresh(client.freshnessMu_);
  base::WallTime w = client.wallNow();
  auto c = client.parts_.continuous->Now();
  if (!c) return base::Fail(ErrPreparedClock);
  if (checkAndAdvanceClocksLocked(w, *c)) return base::Fail(ErrPreparedClock);
  if (client.requireFreshOnly(w, *c)) return base::Fail(ErrPreparedClock);
  return std::pair{w, *c};
}

// ---- Client -------------------------------------------------------------------

std::shared_ptr<Client> Client::New(ClientParts parts) {
  auto time = parts.registryTime;
  std::shared_ptr<Client> client(new Client(std::move(parts)));
  client->registryTime_ = std::move(time);
  return client;
}

void Client::installRegistryTime(std::shared_ptr<const authenticatedTime> time) {
  std::unique_lock lock(timeMu_);
  registryTime_ = std::move(time);
}

std::shared_ptr<const authenticatedTime> Client::registryTimeReference() const {
  std::shared_lock lock(timeMu_);
  return registryTime_;
}

base::WallTime Client::deviceWallNow() const {
  return parts_.wallClock ? parts_.wallClock() : base::WallTime();
}

base::WallTime Client::wallNow() const {
  std::shared_lock lock(timeMu_);
  if (!registryTime_) return deviceWallNow();
  auto bounds = registryTime_->bounds();
  return bounds ? bounds->upper : base::WallTime();
}

base::Result<base::WallTime> Client::requestNow() const {
  base::WallTime t = parts_.requestClock ? parts_.requestClock() : wallNow();
  if (auto time = registryTimeReference()) {
    auto bounds = time->bounds();
    if (!bounds) return base::Fail(newTimeReferenceError(kTimeKindFreshness));
    t = bounds->lower;
  }
  if (!notBefore1970(t)) return base::Fail(newTimeReferenceError(kTimeKindFreshness));
  return t;
}

base::Result<std::int64_t> Client::continuousNow() const {
  if (!parts_.continuous) return base::Fail(continuous::ErrSystemClockUnavailable);
  return parts_.continuous->Now();
}

base::Error Client::requireAuthorityCurrent(base::WallTime now) const {
  if (!parts_.authority) return {};
  // Asked before freshnessMu is taken: an authenticated authority's currency
  // takes the trust store's authority lock, which a relay attempt holds while
  // it takes a prepared request's stateMu, and stateMu comes before
  // freshnessMu; under freshnessMu the three would close a cycle.
  if (parts_.authority->validateAt(now)) return ErrAuthorityUnavailable;
  std::lock_guard lock(freshnessMu_);
  auto reading = continuousNow();
  if (!reading || parts_.authority->requireFresh(now, *reading)) return ErrAuthorityUnavailable;
  return {};
}

base::Error Client::requireFreshOnly(base::WallTime now, std::int64_t reading) const {
  if (!parts_.authority) return {};
  if (parts_.authority->requireFresh(now, reading)) return ErrAuthorityUnavailable;
  return {};
}

base::Error Client::validateRegistryIntervalTrust(
    const cspidentity::RegistryTrustBundle& bundle) const {
  if (!registryTimeReference()) return {};
  return validateRegistryIntervalTrust(heldRegistryBundle(bundle));
}

base::Error Client::validateRegistryIntervalTrust(const heldRegistryBundle& bundle) const {
  auto time = registryTimeReference();
  if (!time) return {};
  auto bounds = time->bounds();
  if (!bounds || !parts_.trust) return ErrIntervalCoverage;
  for (base::WallTime at : {bounds->lower, bounds->upper})
    if (!bundle.currentAt(at)) return ErrIntervalCoverage;
  for (base::WallTime at : {bounds->lower, bounds->upper})
    if (parts_.trust->RequireCurrentEncoded(bundle.bundle(), bundle.encoding(), at))
      return ErrIntervalCoverage;
  if (parts_.authority)
    for (base::WallTime at : {bounds->lower, bounds->upper})
      if (parts_.authority->validateAt(at)) return ErrIntervalCoverage;
  return {};
}

base::Result<cspidentity::RegistryTrustBundle> Client::loadCurrentBundle(base::WallTime now) const {
  if (!parts_.trust || now.IsZero()) return base::Fail(ErrTrustUnavailable);
  if (requireAuthorityCurrent(now)) return base::Fail(ErrAuthorityUnavailable);
  auto loaded = parts_.trust->Load(now);
  if (!loaded || !loaded->has_value()) return base::Fail(ErrTrustUnavailable);
  cspidentity::RegistryTrustBundle bundle = std::move(**loaded);
  if (bundle.ValidateAt(now, 0)) return base::Fail(ErrTrustUnavailable);
  if (parts_.authority && !authorityBundle(*parts_.authority, bundle))
    return base::Fail(ErrAuthorityChanged);
  if (validateRegistryIntervalTrust(bundle)) return base::Fail(ErrIntervalAuthority);
  return bundle;
}

base::Error Client::requireCurrentBundle(base::WallTime now,
                                         const cspidentity::RegistryTrustBundle& bundle) const {
  if (!parts_.trust || now.IsZero()) return ErrTrustUnavailable;
  return requireCurrentBundle(now, heldRegistryBundle(bundle));
}

base::Error Client::requireCurrentBundle(base::WallTime now,
                                         const heldRegistryBundle& bundle) const {
  if (!parts_.trust || now.IsZero()) return ErrTrustUnavailable;
  if (validateRegistryIntervalTrust(bundle)) return ErrIntervalAuthority;
  if (!parts_.authority)
    return parts_.trust->RequireCurrentEncoded(bundle.bundle(), bundle.encoding(), now);
  const authenticatedClientAuthority& authority = *parts_.authority;
  if (requireAuthorityCurrent(now) || !heldIsAuthorityBundle(bundle, authority))
    return ErrAuthorityUnavailable;
  if (const auto* kept = authority.bundleEncoding())
    return parts_.trust->RequireCurrentEncoded(authority.bundle(), *kept, now);
  return parts_.trust->RequireCurrent(authority.bundle(), now);
}

// ---- Preparation ----------------------------------------------------------------

base::Result<std::shared_ptr<preparedRequest>> Client::prepareAdmissionRequest(
    std::string_view operation, base::ByteView payload, std::string_view accountGrant,
    std::shared_ptr<const mobileAdmissionAuthority> mobileAuthority,
    std::string_view installationGrant, base::ByteView endpointRelease) const {
  if (!parts_.trust || !parts_.random || !parts_.wallClock || !parts_.continuous || payload.empty())
    return base::Fail(ErrRequestUnavailable);
  std::size_t limit = operation == kOpMobileTargetRoutePublish ? 21940
                      : operation == kOpMobileRendezvousTicket ? 18033
                                                               : 12288;
  if (payload.size() > limit) return base::Fail(ErrRequestUnavailable);

  base::WallTime w0 = wallNow();
  auto c0 = parts_.continuous->Now();
  if (!notBefore1970(w0) || !c0 || *c0 < 0 ||
      *c0 > std::numeric_limits<std::int64_t>::max() - kLifetimeNS)
    return base::Fail(ErrRequestUnavailable);

  auto bundle = loadCurrentBundle(w0);
  if (!bundle) return base::Fail(ErrRequestUnavailable);

  if (operation == kOpRendezvousTicket) {
    if (!parts_.authority || parts_.authority->acceptsRendezvousProof(payload, bundle->Audience))
      return base::Fail(ErrRequestUnavailable);
  }
  // A Mobile authority admits its own ticket only, whatever else passed.
  if (operation == kOpMobileRendezvousTicket) {
    if (!mobileAuthority || mobileAuthority->acceptsProof(*this, payload, w0))
      return base::Fail(ErrMobileRequestAuthority);
  } else if (mobileAuthority) {
    return base::Fail(ErrMobileRequestPurpose);
  }
  if (operation == kOpPostJoinRendezvousTicket) {
    if (!parts_.authority) return base::Fail(ErrRequestUnavailable);
    auto c1 = parts_.continuous->Now();
    if (!c1 || *c1 < *c0 ||
        parts_.authority->acceptsPostJoinProof(payload, bundle->Audience, w0, *c1))
      return base::Fail(ErrRequestUnavailable);
  }

  base::Bytes id = parts_.random->Draw(32);
  if (base::crypto::IsAllZero(id)) return base::Fail(ErrRequestUnavailable);

  ServiceRequest request;
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<preparedRequest>> {
    base::Wipe(id);
    if (!request.RequestID.IsNull()) base::Wipe(request.RequestID.mutable_bytes());
    if (!request.Payload.IsNull()) base::Wipe(request.Payload.mutable_bytes());
    return base::Fail(std::move(err));
  };

  auto issue = requestNow();
  if (!issue) return fail(issue.error());
  auto issueMS = issue->UnixMillis();
  if (!issueMS || *issueMS < 0 ||
      static_cast<std::uint64_t>(*issueMS) > kMaxUnixMS - kMaxRequestLifetimeMS)
    return fail(ErrRequestUnavailable);

  request.Domain = std::string(kRequestDomain);
  request.Version = kWireVersion;
  request.Operation = std::string(operation);
  request.Audience = bundle->Audience;
  request.RequestID = base::NullableBytes(base::ByteView(id));
  request.Payload = base::NullableBytes(payload);
  request.IssuedAtMS = static_cast<std::uint64_t>(*issueMS);
  request.ExpiresAtMS = request.IssuedAtMS + kMaxRequestLifetimeMS;
  request.AccountGrant = std::string(accountGrant);
  request.InstallationGrant = std::string(installationGrant);
  if (!endpointRelease.empty()) request.EndpointRelease = base::NullableBytes(endpointRelease);

  if (ValidateOperationPayload(request)) return fail(ErrRequestUnavailable);
  auto encoded = EncodeRequest(request);
  if (!encoded) return fail(ErrRequestUnavailable);
  auto failEncoded = [&](base::Error err) {
    base::Wipe(*encoded);
    return fail(std::move(err));
  };

  base::WallTime w1 = wallNow();
  auto c2 = parts_.continuous->Now();
  if (!c2 || *c2 < *c0) return failEncoded(ErrRequestUnavailable);
  if (validatePreparedLifetime(w0, *c0 + kLifetimeNS, w1, *c2, request))
    return failEncoded(ErrRequestUnavailable);
  if (requireCurrentBundle(w1, *bundle)) return failEncoded(ErrRequestUnavailable);

  auto prepared = std::make_shared<preparedRequest>();
  prepared->request = std::move(request);
  prepared->encoded = std::move(*encoded);
  prepared->preparedWall = w0;
  prepared->continuousDeadline = *c0 + kLifetimeNS;
  prepared->continuousHighWater = *c2;
  prepared->wallHighWater = w1;
  prepared->owner = this;
  prepared->mobileAuthority = std::move(mobileAuthority);
  base::Wipe(id);
  return prepared;
}

// ---- Windows ----------------------------------------------------------------------

base::Error validateClientRequestWindow(base::WallTime now, const ServiceRequest& request) {
  if (!notBefore1970(now)) return ErrRequestExpired;
  if (request.ValidateReceipt(static_cast<std::uint64_t>(*now.UnixMillis())))
    return ErrRequestExpired;
  return {};
}

base::Error validatePreparedLifetime(base::WallTime preparedWall, std::int64_t deadline,
                                     base::WallTime now, std::int64_t reading,
                                     const ServiceRequest& request) {
  if (validateShapedPreparedLifetime(preparedWall, deadline, now, reading, request) ||
      request.Validate())
    return ErrPreparedExpired;
  return {};
}

base::Error validateShapedPreparedLifetime(base::WallTime preparedWall, std::int64_t deadline,
                                           base::WallTime now, std::int64_t reading,
                                           const ServiceRequest& request) {
  if (preparedWall.IsZero() || now.IsZero() || !notBefore1970(now) || reading < 0 ||
      reading > deadline ||
      request.ValidateReceiptWindow(static_cast<std::uint64_t>(*now.UnixMillis())))
    return ErrPreparedExpired;
  return {};
}

bool sameServiceRequest(const ServiceRequest& a, const ServiceRequest& b) {
  return a.Domain == b.Domain && a.Version == b.Version && a.Operation == b.Operation &&
         a.Audience == b.Audience && sameBytes(a.RequestID, b.RequestID) &&
         sameBytes(a.Payload, b.Payload) && a.IssuedAtMS == b.IssuedAtMS &&
         a.ExpiresAtMS == b.ExpiresAtMS && sameBytes(a.OwnerBinding, b.OwnerBinding) &&
         sameBytes(a.OwnerSignature, b.OwnerSignature) && a.AccountGrant == b.AccountGrant &&
         sameBytes(a.EndpointRelease, b.EndpointRelease) &&
         a.InstallationGrant == b.InstallationGrant;
}

std::optional<cspidentity::RegistryTrustKey> preferredTrustKey(
    const cspidentity::RegistryTrustBundle& bundle) {
  for (const auto& key : bundle.Keys) {
    if (key.KeyID.size() == bundle.PreferredKeyID.size() &&
        base::crypto::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID))
      return key;
  }
  return std::nullopt;
}

// ---- Join binding resolution --------------------------------------------------------

base::Result<base::Bytes> Client::ResolveJoinBinding(const base::Context& ctx,
                                                     base::ByteView lookupRequest) const {
  auto prepared = prepareWithAccount(kOpJoinLookup, lookupRequest, "", {});
  if (!prepared) return base::Fail(prepared.error());
  auto body = execute(ctx, **prepared);
  if (!body)
    return base::Fail(safeRegistryExecutionFailureCause("Join lookup transport", body.error()));
  if (body->Status != kStatusOK)
    return base::Fail(safeRegistryExecutionFailureCause("Join lookup signed status rejected", {}));
  if (body->Result.empty() || body->Result.size() > 4096)
    return base::Fail(safeRegistryExecutionFailureCause("Join lookup result length rejected", {}));
  return base::ToBytes(body->Result.view());
}

}  // namespace cspregistryv2
