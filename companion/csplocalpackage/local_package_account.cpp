// The local account target's ports over LocalPackage and ExternalProductScope.
#include "companion/csplocalpackage/local_package_account.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "companion/accountsignin/client.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/local_account_selection.h"
#include "companion/cspsessionhosts/local_account_target.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace csplocalpackage {

// A connection prepared through a package port: the package's publication
// and the package's record of the connection it made current.
struct packagePreparedConnection final : cspsessionhosts::accountPreparedConnection {
  cspcompanionrecords::ConnectionInfoPublication publication;
  std::shared_ptr<cspcompanionrecords::activeProductConnection> active;
};

namespace {

std::shared_ptr<cspcompanionrecords::activeProductConnection> activeOf(
    const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c) {
  const auto* prepared = dynamic_cast<const packagePreparedConnection*>(c.get());
  return prepared ? prepared->active : nullptr;
}

}  // namespace

class localPackageAccountPort final : public cspsessionhosts::localAccountPackage,
                                      public std::enable_shared_from_this<localPackageAccountPort> {
 public:
  // `scope`, for a scope's producer package, keeps that package alive.
  localPackageAccountPort(LocalPackage* package, std::shared_ptr<ExternalProductScope> scope)
      : pkg_(package), scope_(std::move(scope)) {}

  LocalPackage& package() const { return *pkg_; }

  bool hasRuntime() const override { return pkg_->runtime() != nullptr; }
  bool sharesRuntime() const override { return pkg_->sharedRuntime(); }
  bool producerRegistrationOpen() const override {
    return pkg_->producer().producerRegistrationOpen(base::Context::Background());
  }
  base::Context producerContext() const override { return pkg_->producerContext(); }
  base::Result<base::WallTime> RegistryTime() const override { return pkg_->RegistryTime(); }
  std::string RunRoot() const override { return pkg_->RunRoot(); }

  base::Result<cspidentity::Binding> existingCompanionIdentity() override {
    return cspcompanionrecords::EnsureCompanionIdentity(
        pkg_->vault(), pkg_->authority().get(), cspidentity::Realm(), cspidentity::PublicID(), "");
  }

  base::Result<cspsessionhosts::accountConnectionPublication> PrepareProductConnection(
      const base::Context& ctx) override {
    auto publication = pkg_->PrepareProductConnection(ctx);
    if (!publication) return std::unexpected(publication.error());
    auto prepared = std::make_shared<packagePreparedConnection>();
    prepared->publication = std::move(*publication);
    {
      // The connection the preparation made current: the one whose envelope
      // is the publication's.
      base::Bytes envelope = prepared->publication.Bytes();
      std::lock_guard lock(pkg_->connectionMu_);
      if (pkg_->connection_ && pkg_->connection_->envelope == envelope)
        prepared->active = pkg_->connection_;
      base::Wipe(envelope);
    }
    if (!prepared->active) {
      (void)pkg_->AbandonPreparedProductConnection(prepared->publication);
      return std::unexpected(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    }
    cspsessionhosts::accountConnectionPublication out;
    out.connection = prepared;
    // A publication whose copy text cannot be made is refused again by
    // whoever shows it.
    if (auto text = prepared->publication.CopyText()) out.copyText = std::move(*text);
    {
      std::lock_guard lock(mu_);
      prepared_ = prepared;
    }
    return out;
  }

  void AbandonPreparedProductConnection(
      const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c) override {
    const auto* prepared = dynamic_cast<const packagePreparedConnection*>(c.get());
    if (prepared) (void)pkg_->AbandonPreparedProductConnection(prepared->publication);
  }

  std::shared_ptr<cspsessionhosts::accountPreparedConnection> preparedConnection() override {
    std::shared_ptr<cspcompanionrecords::activeProductConnection> current;
    {
      std::lock_guard lock(pkg_->connectionMu_);
      current = pkg_->connection_;
    }
    std::lock_guard lock(mu_);
    if (!current || !prepared_ || prepared_->active != current) return nullptr;
    return prepared_;
  }

  base::Result<base::SecretBytes> prepareProductEndpointProof(
      const base::Context& ctx,
      const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c) override {
    auto active = activeOf(c);
    if (!active) return std::unexpected(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    auto proof = pkg_->prepareProductEndpointProof(ctx, active, false);
    if (!proof) return std::unexpected(proof.error());
    base::SecretBytes out(*proof);
    base::Wipe(*proof);
    return out;
  }

  base::Result<std::array<std::uint8_t, 32>> endpointPublicKey(
      const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c) override {
    auto active = activeOf(c);
    if (!active) return std::unexpected(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    std::array<std::uint8_t, 32> key{};
    std::lock_guard lock(pkg_->connectionMu_);
    const cspidentity::Binding companion = active->trust.Companion();
    if (companion.IdentityKey.size() < key.size())
      return std::unexpected(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    std::copy_n(companion.IdentityKey.data(), key.size(), key.begin());
    return key;
  }

  base::Error installEndpointAdmission(
      const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c,
      std::shared_ptr<cspsessionhosts::localAccountEndpointAdmission> admission,
      const std::function<base::Error()>& admit) override {
    auto active = activeOf(c);
    if (!active || !admission || !admit) return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    std::lock_guard lock(pkg_->connectionMu_);
    if (pkg_->connection_ != active || active->endpointAdmission)
      return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    if (base::Error err = admit()) return err;
    active->endpointAdmission = std::move(admission);
    return {};
  }

  base::Error requireClaimedConnection(
      const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c,
      const cspregistryv2::Client* client) override {
    auto active = activeOf(c);
    if (!active) return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    cspcompanionrecords::activeIssuanceLease lease;
    {
      std::lock_guard lock(pkg_->connectionMu_);
      if (client && (!active->postJoin || active->postJoin->registryClient().get() != client))
        return cspsessionhosts::ErrLocalAccountTargetUnavailable;
      lease = active->lease;
    }
    return pkg_->requireCurrentProductConnection(active, true, lease);
  }

  base::Bytes productRelease(
      const std::shared_ptr<cspsessionhosts::accountPreparedConnection>& c) override {
    auto active = activeOf(c);
    if (!active) return {};
    std::lock_guard lock(pkg_->connectionMu_);
    auto encoded = active->productRelease.EnvelopeBytes();
    return encoded ? std::move(*encoded) : base::Bytes();
  }

  base::Error ServeProductRegistryBootstrap(const base::Context& ctx, bool publicRelay,
                                            cspbootstrap::ServerConfig serverConfig,
                                            const cspsessionhosts::ProductRunConfig& run) override {
    return pkg_->ServeProductRegistryBootstrap(ctx, publicRelay, std::move(serverConfig), run);
  }

  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           const cspsessionhosts::ProductRunObservers& observers,
                                           const cspsessionhosts::ProductRunConfig& run) override {
    return pkg_->RunProductConnectionObserved(ctx, observers.relayOpened, observers.routePublished,
                                              observers.ready, run);
  }

  void recordLocalAccountTarget(
      std::weak_ptr<cspsessionhosts::LocalAccountTarget> target) override {
    std::shared_ptr<cspsessionhosts::LocalAccountTarget> made = target.lock();
    {
      std::lock_guard lock(mu_);
      target_ = std::move(target);
    }
    if (!made || !pkg_->sharedRuntime()) return;
    auto* parent = dynamic_cast<localPackageAccountPort*>(made->parent());
    if (!parent) return;
    // The producer package owns setups and scopes only while the target
    // that made it says so.
    std::weak_ptr<localPackageAccountPort> self = weak_from_this();
    pkg_->recordLocalAccountOwner(&parent->package(), [self](const base::Context& ctx) {
      auto port = self.lock();
      return port && registrySetupOwnerCurrent(port.get(), ctx);
    });
  }

  std::shared_ptr<cspsessionhosts::LocalAccountTarget> localAccountTarget() const override {
    std::lock_guard lock(mu_);
    return target_.lock();
  }

 private:
  LocalPackage* const pkg_;
  const std::shared_ptr<ExternalProductScope> scope_;
  mutable std::mutex mu_;
  std::weak_ptr<cspsessionhosts::LocalAccountTarget> target_;  // under mu_
  std::shared_ptr<packagePreparedConnection> prepared_;        // under mu_: the last one prepared
};

namespace {

class localPackageAccountScope final : public cspsessionhosts::localAccountScope {
 public:
  localPackageAccountScope(std::shared_ptr<ExternalProductScope> scope,
                           std::shared_ptr<localPackageAccountPort> producer,
                           cspsessionhosts::localAccountPackage* parent)
      : scope_(std::move(scope)), producer_(std::move(producer)), parent_(parent) {}

  std::shared_ptr<cspsessionhosts::localAccountPackage> producerPackage() const override {
    return producer_;
  }
  cspsessionhosts::localAccountPackage* parentPackage() const override { return parent_; }

  base::Error installEndpointAdmission(
      std::shared_ptr<cspsessionhosts::localAccountEndpointAdmission> admission,
      const std::function<base::Error()>& install) override {
    if (!install) return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    bool installing = false;
    base::Error err = scope_->installEndpointAdmission(std::move(admission), [&] {
      installing = true;
      return install();
    });
    // The scope's own refusal (closed, or an admission already held) is the
    // target's; the installation's error is passed on.
    if (err && !installing) return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    return err;
  }

  base::Error Close() override { return scope_->Close(); }

 private:
  const std::shared_ptr<ExternalProductScope> scope_;
  const std::shared_ptr<localPackageAccountPort> producer_;
  cspsessionhosts::localAccountPackage* const parent_;
};

class packageScopes final : public cspsessionhosts::localAccountScopes {
 public:
  base::Result<std::shared_ptr<cspsessionhosts::localAccountScope>> newExternalProductScope(
      const base::Context& ctx, const std::shared_ptr<cspsessionhosts::localAccountPackage>& parent,
      base::ByteView selection) override {
    auto* port = dynamic_cast<localPackageAccountPort*>(parent.get());
    if (!port) return std::unexpected(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    auto scope = port->package().newExternalProductScope(ctx, selection);
    if (!scope) return std::unexpected(scope.error());
    if (!*scope || !(*scope)->local())
      return std::unexpected(cspsessionhosts::ErrLocalAccountTargetUnavailable);
    auto producer = std::make_shared<localPackageAccountPort>((*scope)->local(), *scope);
    return std::make_shared<localPackageAccountScope>(*scope, std::move(producer), parent.get());
  }
};

}  // namespace

std::shared_ptr<cspsessionhosts::localAccountPackage> localAccountPackageOf(LocalPackage& package) {
  return std::make_shared<localPackageAccountPort>(&package, nullptr);
}

LocalPackage* packageOf(cspsessionhosts::localAccountPackage* port) {
  auto* own = dynamic_cast<localPackageAccountPort*>(port);
  return own ? &own->package() : nullptr;
}

cspsessionhosts::localAccountScopes& localPackageAccountScopes() {
  static packageScopes scopes;
  return scopes;
}

const cspcompanionrecords::ConnectionInfoPublication* packagePublicationOf(
    const cspsessionhosts::accountConnectionPublication& publication) {
  const auto* prepared =
      dynamic_cast<const packagePreparedConnection*>(publication.connection.get());
  return prepared ? &prepared->publication : nullptr;
}

base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>> NewLocalAccountTarget(
    const base::Context& ctx, LocalPackage& package,
    const std::shared_ptr<accountsignin::Client>& client) {
  return NewLocalAccountTarget(ctx, localAccountPackageOf(package), client,
                               localPackageAccountScopes());
}

}  // namespace csplocalpackage
