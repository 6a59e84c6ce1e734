#include "companion/cspcompanionrecords/customer_runtime_join.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspwire/json.h"

namespace cspcompanionrecords {

namespace {

using cspcustomeraccess::AdmissionBinding;

constexpr std::size_t kMaxTokenChars = 4096;
constexpr std::size_t kMaxHeaderChars = 2732;
constexpr std::size_t kMaxHeaderBytes = 2048;

struct reservationHeader {
  std::string alg, kid, typ;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&reservationHeader::alg>("alg"),
                                cspwire::JSONMember<&reservationHeader::kid>("kid"),
                                cspwire::JSONMember<&reservationHeader::typ>("typ"));
  }
};

std::optional<Digest> identityKey(const cspidentity::Binding& binding) {
  if (binding.IdentityKey.size() != 32) return std::nullopt;
  Digest key;
  std::copy(binding.IdentityKey.begin(), binding.IdentityKey.end(), key.begin());
  return key;
}

// What the verifier function captures for one product connection.
struct joinScope {
  std::shared_ptr<const LocalPackagePorts> package;
  std::shared_ptr<const ProductConnection> connection;
  Digest envelopeSHA256{};
  cspidentity::Binding companion;
  Digest scope{};
};

base::Result<std::shared_ptr<customerRuntimeAdmission>> verifyJoin(
    const joinScope& s, const base::Context& ctx, const cspjoinflow::OfferSummary& offer,
    const cspidentity::Binding& controller, base::ByteView intent, std::string_view token) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  if (ctx.Done() || !offer.HasCustomerRuntimePolicy || controller.Validate()) return unavailable;
  if (s.package->RequireCurrentPublication(*s.connection, s.envelopeSHA256)) return unavailable;
  auto controllerKey = identityKey(controller);
  auto targetKey = identityKey(s.companion);
  if (!controllerKey || !targetKey) return unavailable;
  AdmissionBinding binding{*controllerKey, *targetKey, s.scope, base::crypto::Sha256(intent)};

  auto installation = customerReservationKind(token);
  if (!installation) return base::Fail(installation.error());

  auto admission = std::make_shared<customerRuntimeAdmission>();
  admission->product = s.package;
  admission->connection = s.connection;
  admission->controller = controller;
  if (*installation) {
    // Installation sessions are admitted only on the manufacturer's registry.
    if (s.connection->AccountDelegatedBootstrap()) return unavailable;
    auto verifier = NewInstallationAdmissionVerifier(*s.package, binding);
    if (!verifier) return base::Fail(verifier.error());
    auto reserved = (*verifier)->VerifyReservation(ctx, token);
    if (!reserved) return unavailable;
    if (s.package->RequireCurrentPublication(*s.connection, s.envelopeSHA256)) return unavailable;
    admission->installation = std::make_shared<installationRuntimeAdmission>();
    admission->installation->reserved = std::move(*reserved);
    admission->installation->verifier = std::move(*verifier);
    return admission;
  }
  auto verifier = NewCustomerAdmissionVerifier(*s.package, binding);
  if (!verifier) return base::Fail(verifier.error());
  auto reserved = (*verifier)->VerifyReservation(ctx, token);
  if (!reserved) return unavailable;
  if (s.package->RequireCurrentPublication(*s.connection, s.envelopeSHA256)) return unavailable;
  admission->reserved = std::move(*reserved);
  admission->verifier = std::move(*verifier);
  return admission;
}

}  // namespace

base::Result<cspidentity::AccountVerificationPolicy> embeddedRuntimeAuthority(
    const LocalPackagePorts& package) {
  auto profile = package.EmbeddedTrustProfile();
  if (!profile) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto policy = profile->AccountPolicy();
  if (!policy || !policy->SupportsRuntimeLease()) return base::Fail(ErrRuntimeAuthorityUnavailable);
  return policy;
}

base::Result<std::shared_ptr<ProductCustomerRuntimeVerifier>> NewCustomerAdmissionVerifier(
    const LocalPackagePorts& package, const AdmissionBinding& binding) {
  auto policy = embeddedRuntimeAuthority(package);
  if (!policy) return base::Fail(policy.error());
  auto time = package.NewRegistryTime();
  if (!time || !*time) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto clock = package.RuntimeClock();
  auto verifier = clock ? cspcustomeraccess::newAdmissionVerifier(*policy, binding, clock)
                        : cspcustomeraccess::NewAdmissionVerifier(*policy, binding);
  if (!verifier) return base::Fail(verifier.error());
  return std::make_shared<ProductCustomerRuntimeVerifier>(std::move(*verifier), std::move(*time));
}

base::Result<std::shared_ptr<ProductInstallationRuntimeVerifier>> NewInstallationAdmissionVerifier(
    const LocalPackagePorts& package, const AdmissionBinding& binding) {
  auto policy = embeddedRuntimeAuthority(package);
  if (!policy) return base::Fail(policy.error());
  auto time = package.NewRegistryTime();
  if (!time || !*time) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto clock = package.RuntimeClock();
  auto verifier = clock
                      ? cspcustomeraccess::newInstallationAdmissionVerifier(*policy, binding, clock)
                      : cspcustomeraccess::NewInstallationAdmissionVerifier(*policy, binding);
  if (!verifier) return base::Fail(verifier.error());
  return std::make_shared<ProductInstallationRuntimeVerifier>(std::move(*verifier),
                                                              std::move(*time));
}

base::Result<bool> customerReservationKind(std::string_view token) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  if (token.empty() || token.size() > kMaxTokenChars) return unavailable;
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return unavailable;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return unavailable;
  const std::string_view headerText = token.substr(0, first);
  if (headerText.size() > kMaxHeaderChars) return unavailable;
  auto header = base::DecodeBase64urlStrict(headerText, kMaxHeaderBytes);
  if (!header) return unavailable;
  struct wipeOnReturn {
    base::Bytes& bytes;
    ~wipeOnReturn() { base::Wipe(bytes); }
  } wipe{*header};
  if (base::EncodeBase64url(*header) != headerText) return unavailable;

  const std::string_view json = base::AsString(*header);
  reservationHeader h;
  if (cspwire::RequireJSONObjectFields(json, kMaxHeaderBytes, {"alg", "kid", "typ"}) ||
      cspwire::DecodeJSONObject(*header, kMaxHeaderBytes, h))
    return unavailable;
  if (h.alg != "EdDSA") return unavailable;
  auto kid = base::DecodeBase64urlStrict(h.kid, 32);
  if (!kid || kid->size() != 32 || base::EncodeBase64url(*kid) != h.kid) return unavailable;
  if (h.typ == cspcustomeraccess::kReservationType) return false;
  if (h.typ == cspcustomeraccess::kInstallationReservationType) return true;
  return unavailable;
}

base::Result<cspcustomeraccess::PendingPolicy> customerRuntimeAdmission::pendingPolicy() const {
  if (!installation) {
    cspcustomeraccess::ReservedPolicy copy = reserved;
    if (copy.RequireCurrent()) return base::Fail(cspcustomeraccess::ErrProofRejected);
    return cspcustomeraccess::RegisteredPendingPolicy(copy);
  }
  // An installation admission never fills the registered slots.
  const Digest emptyText = base::crypto::Sha256(base::ByteView());
  if (base::crypto::Sha256(base::AsBytes(reserved.compact())) != emptyText || verifier || active)
    return base::Fail(ErrRuntimeAuthorityUnavailable);
  return cspcustomeraccess::InstallationPendingPolicy(installation->reserved);
}

base::Error customerRuntimeAdmission::requireCurrent() const {
  auto pending = pendingPolicy();
  if (!pending) return pending.error();
  return pending->RequireCurrent();
}

void PrintTo(const customerRuntimeAdmission& a, std::ostream* os) { *os << a.String(); }

base::Result<CustomerJoinPolicy> customerJoinPolicyVerifier(
    std::shared_ptr<const LocalPackagePorts> package,
    std::shared_ptr<const ProductConnection> connection) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  if (!package) return unavailable;
  auto profile = package->EmbeddedTrustProfile();
  if (!profile) return unavailable;
  auto policy = profile->AccountPolicy();
  // No usable account policy: this product runs without runtime reservations.
  if (!policy || !policy->SupportsRuntimeLease()) return CustomerJoinPolicy{};
  if (!connection) return unavailable;

  joinScope s;
  s.package = std::move(package);
  s.connection = std::move(connection);
  {
    base::Bytes envelope = s.package->ConnectionEnvelope(*s.connection);
    if (envelope.empty()) return unavailable;
    s.envelopeSHA256 = base::crypto::Sha256(envelope);
    base::Wipe(envelope);
  }
  auto scope = s.connection->CustomerRuntimeScopeDigest();
  if (!scope) return base::Fail(scope.error());
  s.scope = *scope;
  s.companion = s.connection->CompanionBinding();

  CustomerJoinPolicy result;
  result.required = true;
  result.verify = [s = std::move(s)](const base::Context& ctx,
                                     const cspjoinflow::OfferSummary& offer,
                                     const cspidentity::Binding& controller, base::ByteView intent,
                                     std::string_view token) {
    return verifyJoin(s, ctx, offer, controller, intent, token);
  };
  return result;
}

}  // namespace cspcompanionrecords
