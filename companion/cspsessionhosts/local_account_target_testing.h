// Fakes of the local account target's tests: a package that records its
// product connection steps, a selection that changes on request, a grant
// that admits its own proof, and a scope over a producer package.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/sync.h"
#include "companion/accountnative/errors.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspsessionhosts/local_account_target.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts::testing {

using accountnative::ErrContextChanged;

inline const base::FixedError ErrPrepareFailed{"prepare failed"};

struct fakeConnection : accountPreparedConnection {};

// A package whose product connection steps are recorded; the run publishes
// readiness through the account hook and then waits to be told to end.
class fakePackage : public localAccountPackage {
 public:
  bool shares = false;
  bool registrationOpen = true;
  base::CancelableContext producer = base::WithCancel(base::Context::Background());
  base::Error prepareError;
  std::mutex mu;
  std::shared_ptr<accountPreparedConnection> prepared;       // under mu
  std::shared_ptr<localAccountEndpointAdmission> admission;  // under mu
  int prepares = 0, abandons = 0;                            // under mu
  int servedWithHook = 0;
  std::vector<bool> servedPublic;  // under mu: the public flag of each served bootstrap
  std::weak_ptr<LocalAccountTarget> target;
  base::Signal runPublished, endRun;
  base::Error publishError;

  bool hasRuntime() const override { return true; }
  bool sharesRuntime() const override { return shares; }
  bool producerRegistrationOpen() const override { return registrationOpen; }
  base::Context producerContext() const override { return producer.ctx; }
  base::Result<base::WallTime> RegistryTime() const override {
    return base::WallTime::FromUnixMillis(1767225600000);
  }
  std::string RunRoot() const override { return shares ? "/run/producer" : "/run/parent"; }
  base::Result<cspidentity::Binding> existingCompanionIdentity() override {
    cspidentity::Binding b;
    b.PublicID = cspidentity::PublicID(123456789);
    return b;
  }
  base::Result<accountConnectionPublication> PrepareProductConnection(
      const base::Context&) override {
    std::lock_guard l(mu);
    ++prepares;
    if (prepareError) return std::unexpected(prepareError);
    prepared = std::make_shared<fakeConnection>();
    return accountConnectionPublication{prepared, "copy text"};
  }
  void AbandonPreparedProductConnection(
      const std::shared_ptr<accountPreparedConnection>& c) override {
    std::lock_guard l(mu);
    if (c && c == prepared) {
      ++abandons;
      prepared.reset();
    }
  }
  std::shared_ptr<accountPreparedConnection> preparedConnection() override {
    std::lock_guard l(mu);
    return prepared;
  }
  base::Result<base::SecretBytes> prepareProductEndpointProof(
      const base::Context&, const std::shared_ptr<accountPreparedConnection>&) override {
    return base::SecretBytes(base::AsBytes("endpoint proof"));
  }
  base::Result<std::array<std::uint8_t, 32>> endpointPublicKey(
      const std::shared_ptr<accountPreparedConnection>&) override {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    return key;
  }
  base::Error installEndpointAdmission(const std::shared_ptr<accountPreparedConnection>& c,
                                       std::shared_ptr<localAccountEndpointAdmission> a,
                                       const std::function<base::Error()>& admit) override {
    std::lock_guard l(mu);
    if (c != prepared || admission) return ErrLocalAccountTargetUnavailable;
    if (base::Error err = admit()) return err;
    admission = std::move(a);
    return base::Error();
  }
  base::Error requireClaimedConnection(const std::shared_ptr<accountPreparedConnection>& c,
                                       const cspregistryv2::Client*) override {
    std::lock_guard l(mu);
    return c && c == prepared ? base::Error() : ErrLocalAccountTargetUnavailable;
  }
  base::Bytes productRelease(const std::shared_ptr<accountPreparedConnection>&) override {
    return {};
  }
  base::Error ServeProductRegistryBootstrap(const base::Context&, bool publicRelay,
                                            cspbootstrap::ServerConfig,
                                            const ProductRunConfig& run) override {
    {
      std::lock_guard l(mu);
      servedPublic.push_back(publicRelay);
    }
    if (run.localAccountReady) ++servedWithHook;
    return base::Error();
  }
  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           const ProductRunObservers& observers,
                                           const ProductRunConfig& run) override {
    // The relay opens and the route is published; either observer may
    // refuse, which ends the run with its error.
    if (base::Error err = observers.relayOpened()) return err;
    if (base::Error err = observers.routePublished()) return err;
    publishError = run.localAccountReady(ctx, [] { return base::Error(); });
    runPublished.Notify();
    if (publishError) return publishError;
    return endRun.Wait(ctx);
  }
  void recordLocalAccountTarget(std::weak_ptr<LocalAccountTarget> t) override {
    target = std::move(t);
  }
  std::shared_ptr<LocalAccountTarget> localAccountTarget() const override { return target.lock(); }
};

// A grant that admits exactly its compact text and the SHA-256 of its proof.
class fakeGrant : public localAccountGrant {
 public:
  explicit fakeGrant(std::array<std::uint8_t, 32> proofSHA256) : proofSHA256_(proofSHA256) {}
  base::Error RequireForNewAdmission(base::WallTime) const override { return base::Error(); }
  base::Result<std::string> CompactForNewAdmission(base::WallTime) const override {
    return "h.p.s";
  }
  base::Error UseForNewAdmission(const base::Context&, std::string_view compact,
                                 base::ByteView proof, const std::function<base::WallTime()>&,
                                 const std::function<base::Error()>& use) const override {
    if (compact != "h.p.s" || base::crypto::Sha256(proof) != proofSHA256_) return ErrContextChanged;
    return use();
  }

 private:
  std::array<std::uint8_t, 32> proofSHA256_;
};

// The account's selection: current until Change(); the account lock is held
// across each step. A grant request can be held until its context ends.
class fakeSelection : public localAccountSelection {
 public:
  explicit fakeSelection(bool in) : in_(in) {}
  bool holdGrant = false;
  base::Signal grantHeld;
  int grants = 0;

  void Change() {
    {
      std::lock_guard l(accountMu_);
      current_ = false;
    }
    invalid_.cancel();
  }
  bool signedIn() const override { return in_; }
  base::Context invalidation() const override { return invalid_.ctx; }
  base::Error withCurrentConnection(const base::Context& ctx, const AccountStep& step) override {
    std::lock_guard l(accountMu_);
    if (!current_) return ErrContextChanged;
    return step([this, ctx]() -> base::Error {
      if (!current_) return ErrContextChanged;
      return ctx.Err();
    });
  }
  base::Result<base::SecretBytes> publicRegistrySelection() override {
    return base::SecretBytes(base::AsBytes("{\"mode\":\"manufacturer\"}"));
  }
  base::Result<std::shared_ptr<localAccountGrant>> requestServiceGrant(
      const base::Context& ctx, const std::array<std::uint8_t, 32>&,
      const std::array<std::uint8_t, 32>& proofSHA256) override {
    ++grants;
    if (holdGrant) {
      grantHeld.Notify();
      base::Signal never;
      return std::unexpected(never.Wait(ctx));
    }
    return std::make_shared<fakeGrant>(proofSHA256);
  }

 private:
  bool in_;
  std::mutex accountMu_;
  bool current_ = true;  // under accountMu_
  base::CancelableContext invalid_ = base::WithCancel(base::Context::Background());
};

class fakeScope : public localAccountScope {
 public:
  fakeScope(std::shared_ptr<localAccountPackage> producer, localAccountPackage* parent)
      : producer_(std::move(producer)), parent_(parent) {}
  std::shared_ptr<localAccountPackage> producerPackage() const override { return producer_; }
  localAccountPackage* parentPackage() const override { return parent_; }
  base::Error installEndpointAdmission(std::shared_ptr<localAccountEndpointAdmission> admission,
                                       const std::function<base::Error()>& install) override {
    std::lock_guard l(mu_);
    if (closed || admission_) return ErrLocalAccountTargetUnavailable;
    if (base::Error err = install()) return err;
    admission_ = std::move(admission);
    return base::Error();
  }
  base::Error Close() override {
    std::lock_guard l(mu_);
    closed = true;
    if (admission_) admission_->close();
    return base::Error();
  }
  bool closed = false;

 private:
  std::mutex mu_;
  std::shared_ptr<localAccountPackage> producer_;
  localAccountPackage* parent_;
  std::shared_ptr<localAccountEndpointAdmission> admission_;
};

class fakeScopes : public localAccountScopes {
 public:
  std::shared_ptr<fakePackage> producer = [] {
    auto p = std::make_shared<fakePackage>();
    p->shares = true;
    return p;
  }();
  std::shared_ptr<fakeScope> opened;
  base::Result<std::shared_ptr<localAccountScope>> newExternalProductScope(
      const base::Context&, const std::shared_ptr<localAccountPackage>& parent,
      base::ByteView) override {
    opened = std::make_shared<fakeScope>(producer, parent.get());
    return opened;
  }
};

inline ProductRunObservers allObservers() {
  const auto fine = [] { return base::Error(); };
  return {fine, fine, fine};
}

struct accountTargetFixture {
  explicit accountTargetFixture(bool signedIn)
      : selection(std::make_shared<fakeSelection>(signedIn)) {}
  std::shared_ptr<fakePackage> parent = std::make_shared<fakePackage>();
  std::shared_ptr<fakeSelection> selection;
  fakeScopes scopes;
  std::shared_ptr<LocalAccountTarget> Make() {
    return ASSERT_VALUE(
        NewLocalAccountTarget(base::Context::Background(), parent, selection, scopes));
  }
};

}  // namespace cspsessionhosts::testing
