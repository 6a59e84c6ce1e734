#include "companion/csplocalpackage/external_producer_scope.h"

#include <utility>

#include "base/clock.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspconnectioninfo/registry_selection.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/path.h"

namespace csplocalpackage {
namespace {

// 32 random bytes as 64 lower-case hexadecimal digits.
base::SecretBytes hexPassphrase(const base::SecretBytes& random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  base::SecretBytes out(random.size() * 2);
  for (std::size_t i = 0; i < random.size(); ++i) {
    out.data()[2 * i] = std::uint8_t(kDigits[random.data()[i] >> 4]);
    out.data()[2 * i + 1] = std::uint8_t(kDigits[random.data()[i] & 0x0f]);
  }
  return out;
}

}  // namespace

ExternalProductScope::~ExternalProductScope() { (void)Close(); }

void PrintTo(const ExternalProductScope& scope, std::ostream* os) { *os << scope.String(); }
std::ostream& operator<<(std::ostream& os, const ExternalProductScope& scope) {
  return os << scope.String();
}

bool ExternalProductScope::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Result<cspcompanionrecords::ConnectionInfoPublication>
ExternalProductScope::PrepareConnection(const base::Context& ctx) {
  if (!local_ || closed()) return base::Fail(ErrExternalProducerUnavailable);
  return local_->PrepareProductConnection(ctx);
}

base::Error ExternalProductScope::installEndpointAdmission(
    std::shared_ptr<cspcompanionrecords::productEndpointAdmission> admission,
    const std::function<base::Error()>& install) {
  std::lock_guard lock(mu_);
  if (closed_ || endpointAdmission_ || !admission || !install)
    return ErrExternalProducerUnavailable;
  if (base::Error err = install()) return err;
  endpointAdmission_ = std::move(admission);
  return {};
}

base::Error ExternalProductScope::Close() {
  std::call_once(once_, [this] { err_ = closeOnce(); });
  return err_;
}

base::Error ExternalProductScope::closeOnce() {
  if (!local_ || !parent_) return {};
  LocalPackage* owner = owner_ ? owner_ : parent_;
  std::shared_ptr<cspcompanionrecords::productEndpointAdmission> admission;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    admission = std::move(endpointAdmission_);
  }
  {
    std::lock_guard lock(local_->producerMu_);
    local_->producerCancel_();
  }
  if (admission) admission->close();
  const std::string root = local_->Root();
  base::Error closed = local_->Close();
  base::Error removed = cspcompanionrecords::removeRunRoot(owner->RunRoot(), root);
  // Attachments of a producer package that did not close cleanly stay with
  // it: they are never handed over for retirement.
  if (!closed && !removed) local_->retireClosedExternalAttachments();
  {
    std::lock_guard lock(owner->producerMu_);
    for (auto it = owner->externalScopes_.begin(); it != owner->externalScopes_.end(); ++it) {
      if (it->get() == this) {
        owner->externalScopes_.erase(it);
        break;
      }
    }
  }
  return base::Join({closed, removed});
}

bool LocalPackage::registrySetupOwnerCurrent(const base::Context& ctx) const {
  if (!runtime_ || ctx.Done()) return false;
  if (!sharedRuntime_) return true;
  return localAccountParent_ && localAccountCurrent_ && localAccountCurrent_(ctx);
}

void LocalPackage::recordLocalAccountOwner(LocalPackage* parent,
                                           std::function<bool(const base::Context&)> current) {
  localAccountParent_ = parent;
  localAccountCurrent_ = std::move(current);
}

LocalPackage* LocalPackage::externalScopeOwner() {
  return localAccountParent_ ? localAccountParent_ : this;
}

std::size_t LocalPackage::externalScopeCount() const {
  std::lock_guard lock(producerMu_);
  return externalScopes_.size();
}

base::Result<std::shared_ptr<ExternalProductScope>> LocalPackage::newExternalProductScope(
    const base::Context& ctx, base::ByteView selection) {
  if (!registrySetupOwnerCurrent(ctx) || gate_ == nullptr || selection.empty() ||
      selection.size() > cspconnectioninfo::kMaxRegistrySelectionBytes)
    return base::Fail(ErrExternalProducerOwnerUnavailable);
  auto use = beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  atExit releaseUse{use->release};
  const base::Context& useCtx = use->ctx;

  LocalPackage* owner = externalScopeOwner();
  {
    const std::uint64_t limit = Settings().MaximumAttachments + 2;
    std::lock_guard lock(owner->producerMu_);
    if (owner->producerClosing_ ||
        owner->externalScopes_.size() + owner->externalScopePending_ >= limit)
      return base::Fail(ErrExternalProducerCapacity);
    ++owner->externalScopePending_;
  }
  atExit unpend{[owner] {
    std::lock_guard lock(owner->producerMu_);
    --owner->externalScopePending_;
  }};

  base::Bytes copy(selection.begin(), selection.end());
  auto time =
      cspcompanionrecords::NewExternalRegistryTimeClient(copy, base::SystemWallClock().Now());
  if (!time) return base::Fail(time.error());
  if (base::Error err = (*time)->Refresh(useCtx)) return base::Fail(err);
  auto bounds = (*time)->Bounds();
  if (!bounds) return base::Fail(bounds.error());
  auto trust = cspcompanionrecords::VerifyExternalRegistrySelectionAt(copy, bounds->upper);
  if (!trust) return base::Fail(trust.error());
  if (useCtx.Done()) return base::Fail(useCtx.Err());

  auto root = cspcompanionrecords::createRunRoot(owner->RunRoot(), *random_);
  if (!root) return base::Fail(root.error());
  std::shared_ptr<ExternalProductScope> scope(new ExternalProductScope());
  scope->parent_ = this;
  scope->owner_ = owner;
  bool keep = false;
  atExit undo{[&] {
    if (keep) return;
    if (scope->local_) {
      (void)scope->local_->Close();
      scope->local_.reset();
    }
    (void)cspcompanionrecords::removeRunRoot(owner->RunRoot(), *root);
  }};

  {
    base::SecretBytes random(32);
    random_->Fill(random.mutable_view());
    base::SecretBytes hex = hexPassphrase(random);
    random.Clear();
    LocalPackageConfig config;
    config.Gate = gate_;
    config.Root = *root;
    // The open wipes its copy of the passphrase; `hex` wipes itself.
    config.Passphrase.assign(reinterpret_cast<const char*>(hex.data()), hex.size());
    config.CreateVault = true;
    config.SecurityRelay = securityRelay_;
    auto local = openSharedLocalPackage(runtime_, std::move(config));
    if (!local) return base::Fail(local.error());
    scope->local_ = std::move(*local);
  }
  scope->local_->externalRegistrySelection_ = std::move(copy);

  const base::WallTime registeredAt = bounds->upper;
  auto identity = cspcompanionrecords::EnsureCompanionIdentity(
      scope->local_->vault(), scope->local_->authority().get(), trust->Realm(),
      cspidentity::PublicID(), kExternalProducerDisplayName, nullptr,
      [registeredAt] { return registeredAt; });
  if (!identity) return base::Fail(identity.error());

  {
    std::lock_guard lock(owner->producerMu_);
    if (owner->producerClosing_ || useCtx.Done()) return base::Fail(ErrExternalProducerOwnerEnded);
    owner->externalScopes_.insert(scope);
    keep = true;
  }
  return scope;
}

}  // namespace csplocalpackage
