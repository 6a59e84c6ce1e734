#include "companion/csplocalpackage/external_endpoint_admission.h"

#include <algorithm>
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspregistryv2/relay_ticket_operations.h"

namespace csplocalpackage {
namespace {

const base::Error& rejected() { return cspapplication::ErrRegistrySetup; }

bool sameBinding(base::WallTime now, const attachsupervisor::BindingSnapshot& current,
                 const attachsupervisor::BindingSnapshot& stored) {
  return cspapplication::SameBindingSnapshot(now, cspapplication::ApplicationSnapshot(current),
                                             cspapplication::ApplicationSnapshot(stored));
}

}  // namespace

std::optional<originServices> originServicesOf(LocalPackage* parent) {
  if (!parent || !parent->runtimeSupervised()) return std::nullopt;
  attachsupervisor::BindingResolver* resolver = parent->runtimeResolver();
  if (!resolver) return std::nullopt;
  return originServices{resolver, parent->runtimeTime()};
}

void PrintTo(const externalEndpointAdmission& a, std::ostream* os) { *os << a.String(); }
std::ostream& operator<<(std::ostream& os, const externalEndpointAdmission& a) {
  return os << a.String();
}

externalEndpointAdmission::~externalEndpointAdmission() { close(); }

base::Error requireDirectRegistryOrigin(
    LocalPackage& pkg, const base::Context& ctx,
    const std::shared_ptr<cspbootstrap::DirectRegistrySession>& session) {
  if (!pkg.registrySetupOwnerCurrent(ctx) || !session || session->RequireCurrent(ctx))
    return rejected();
  auto identity = cspcompanionrecords::EnsureCompanionIdentity(
      pkg.vault(), pkg.authority().get(), cspidentity::Realm(), cspidentity::PublicID(), "");
  if (!identity || !identity->Equal(session->Companion())) return rejected();
  return {};
}

base::Error externalEndpointAdmission::requireOrigin(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return requireOriginLocked(ctx);
}

base::Error externalEndpointAdmission::requireOriginLocked(const base::Context& ctx) {
  LocalPackage* parent = scope_ ? scope_->parent() : nullptr;
  auto services = originServicesOf(parent);
  if (closed_ || !services || ctx.Done()) return rejected();
  if (directOrigin_) {
    if (!handle_.IsZero()) return rejected();
    return requireDirectRegistryOrigin(*parent, ctx, directOrigin_);
  }
  auto current = services->resolver->ResolveApplicationBinding(ctx, handle_, services->now);
  if (!current || !sameBinding(services->now, *current, binding_)) return rejected();
  return {};
}

// With mu_ held: the stored grant still admits the binding at the producer
// package's Registry time.
base::Error externalEndpointAdmission::grantValidLocked() const {
  LocalPackage* local = scope_ ? scope_->local() : nullptr;
  if (!local || !grant_) return rejected();
  auto now = local->RegistryTime();
  if (!now || grant_->RequireAdmissionAt(admission_, *now)) return rejected();
  return {};
}

base::Error externalEndpointAdmission::authorize(const base::Context& ctx, std::string_view grant) {
  std::lock_guard lock(mu_);
  if (closed_ || grant.empty() || requireOriginLocked(ctx)) return rejected();
  LocalPackage* local = scope_ ? scope_->local() : nullptr;
  if (!local || !active_ || local->requireCurrentProductConnection(active_, false, active_->lease))
    return rejected();
  if (!bootstrap_.Sealed()) return rejected();
  auto policy = bootstrap_.AccountPolicy();
  if (!policy) return rejected();
  auto now = local->RegistryTime();
  if (!now) return rejected();
  auto verified = cspconnectioninfo::VerifyAccountServiceGrantAt(
      *policy, grant, cspconnectioninfo::GrantBootstrapOf(bootstrap_), admission_, *now);
  if (!verified) return rejected();
  // One grant per admission: the same one again is accepted, another is not.
  if (grant_ && !base::crypto::ConstantTimeEqual(base::AsBytes(compact_), base::AsBytes(grant)))
    return rejected();
  grant_ = std::move(*verified);
  compact_ = std::string(grant);
  return {};
}

bool externalEndpointAdmission::matchesGrant(std::string_view grant) {
  std::lock_guard lock(mu_);
  return !closed_ && grant_ && !grant.empty() &&
         base::crypto::ConstantTimeEqual(base::AsBytes(compact_), base::AsBytes(grant));
}

base::Result<cspregistryv2::PreparedRendezvousTicket> externalEndpointAdmission::prepareTicket(
    const base::Context& ctx, const cspregistryv2::Client& client) {
  std::lock_guard lock(mu_);
  LocalPackage* local = scope_ ? scope_->local() : nullptr;
  if (!local || !active_) return base::Fail(rejected());
  base::Bytes release;
  {
    std::lock_guard connection(local->connectionMu_);
    if (!active_->postJoin || active_->postJoin->registryClient().get() != &client)
      return base::Fail(rejected());
    if (auto encoded = active_->productRelease.EnvelopeBytes()) release = std::move(*encoded);
  }
  atExit wipeRelease{[&] { base::Wipe(release); }};
  if (closed_ || !grant_ || requireOriginLocked(ctx) || grantValidLocked())
    return base::Fail(rejected());
  return cspregistryv2::PrepareAccountRendezvousTicket(client, proof_.view(), compact_, release,
                                                       shared_from_this());
}

base::Error externalEndpointAdmission::UseForNewAdmission(
    const base::Context& ctx, std::string_view grant, base::ByteView proof,
    const std::function<base::WallTime()>& now, const std::function<base::Error()>& write) {
  std::lock_guard lock(mu_);
  if (!now || !write || closed_ || !grant_) return rejected();
  if (!base::crypto::ConstantTimeEqual(base::AsBytes(compact_), base::AsBytes(grant)) ||
      !base::crypto::ConstantTimeEqual(proof_.view(), proof))
    return rejected();
  const auto digest = base::crypto::Sha256(proof);
  if (!base::crypto::ConstantTimeEqual(digest, admission_.AdmissionProofSHA256)) return rejected();
  if (requireOriginLocked(ctx)) return rejected();
  LocalPackage* local = scope_ ? scope_->local() : nullptr;
  if (!local || !active_) return rejected();
  const auto stillAdmitted = [&]() -> bool {
    return !ctx.Done() && !local->requireCurrentProductConnection(active_, true, active_->lease) &&
           !grantValidLocked();
  };
  if (!stillAdmitted()) return rejected();

  if (directOrigin_) {
    return directOrigin_->WithCurrentWrite(ctx, [&]() -> base::Error {
      if (!stillAdmitted()) return rejected();
      return write();
    });
  }
  auto services = originServicesOf(scope_->parent());
  if (!services) return rejected();
  auto lease = services->resolver->AcquireApplicationEffect(ctx, handle_, services->now);
  if (!lease) return rejected();
  atExit release{[&] { (*lease)->Release(); }};
  if (!sameBinding(services->now, (*lease)->Snapshot(), binding_) || ctx.Done()) return rejected();
  if (!stillAdmitted()) return rejected();
  return write();
}

void externalEndpointAdmission::close() {
  // The connection names this admission as its own, so holding it after the
  // close would keep both alive; both are let go once the lock is released.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> connection;
  std::shared_ptr<cspbootstrap::DirectRegistrySession> origin;
  std::lock_guard lock(mu_);
  closed_ = true;
  proof_.Clear();
  grant_.reset();
  base::Wipe(
      base::MutableByteView(reinterpret_cast<std::uint8_t*>(compact_.data()), compact_.size()));
  compact_.clear();
  connection = std::move(active_);
  origin = std::move(directOrigin_);
}

}  // namespace csplocalpackage
