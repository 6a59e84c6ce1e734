// The product GUI session's start operations for the running companion and
// the page mode's connection port over its package.
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_once.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/e2ee/process_dispatcher.h"

namespace companiongui {

namespace {

class functionWriter final : public e2ee::LocalTextWriter {
 public:
  explicit functionWriter(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void WriteText(std::string_view text) override { fn_(text); }

 private:
  std::function<void(std::string_view)> fn_;
};

class preparedPackageConnection final : public guiPreparedConnection {
 public:
  preparedPackageConnection(csplocalpackage::LocalPackage& p,
                            cspcompanionrecords::ConnectionInfoPublication publication)
      : p_(p), publication_(std::move(publication)) {}
  base::Result<std::string> CopyText() const override { return publication_.CopyText(); }
  void Abandon() override { (void)p_.AbandonPreparedProductConnection(publication_); }

 private:
  csplocalpackage::LocalPackage& p_;
  cspcompanionrecords::ConnectionInfoPublication publication_;
};

class packageConnectionPort final : public guiProductConnectionPort {
 public:
  explicit packageConnectionPort(csplocalpackage::LocalPackage& p) : p_(p) {}
  base::Result<std::unique_ptr<guiPreparedConnection>> Prepare(const base::Context& ctx) override {
    auto publication = p_.PrepareProductConnection(ctx);
    if (!publication) return base::Fail(publication.error());
    return std::unique_ptr<guiPreparedConnection>(
        std::make_unique<preparedPackageConnection>(p_, std::move(*publication)));
  }
  base::Result<base::WallTime> RegistryTime() const override { return p_.RegistryTime(); }
  std::string RunRoot() const override { return p_.RunRoot(); }
  base::Error Run(const base::Context& ctx, std::function<base::Error()> relayOpened,
                  std::function<base::Error()> published, std::function<base::Error()> ready,
                  cspsessionhosts::ProductRunConfig config) override {
    return p_.RunProductConnectionObserved(ctx, std::move(relayOpened), std::move(published),
                                           std::move(ready), std::move(config));
  }

 private:
  csplocalpackage::LocalPackage& p_;
};

}  // namespace

std::shared_ptr<guiProductConnectionPort> localPackageGUIConnection(
    csplocalpackage::LocalPackage& package) {
  return std::make_shared<packageConnectionPort>(package);
}

// --- the start operations ---

namespace {

guiProductSessionParts partsFor(const std::shared_ptr<commandbase::runningCompanion>& running,
                                std::string_view manifest) {
  guiProductSessionParts parts;
  if (!running || !running->product) return parts;
  parts.manifest = manifest;
  parts.digest = std::string(commandbase::buildIdentity().artifactSet);
  parts.runRoot = running->product->RunRoot();
  parts.verify = [m = parts.manifest, d = parts.digest] {
    return nativepackage::verifyProductNativePackage(m, d);
  };
  // The session holds the companion until it is closed.
  csplocalpackage::LocalPackage& package = *running->product;
  auto port = localPackageGUIConnection(package);
  parts.connection =
      std::shared_ptr<guiProductConnectionPort>(port.get(), [port, running](auto*) {});
  parts.newTarget = customerAccountTargetFactory(package);
  return parts;
}

}  // namespace

base::Result<std::shared_ptr<guiProductSession>> startGUIProductSession(
    std::shared_ptr<commandbase::runningCompanion> running, std::string_view manifest,
    std::string_view developmentArms, std::string_view exitPolicy, std::function<void()> onClose) {
  (void)developmentArms;  // they never yield an arm here
  auto s = productGUISession::start(partsFor(running, manifest), exitPolicy, nullptr, nullptr,
                                    std::move(onClose), false);
  if (!s) return base::Fail(s.error());
  return std::shared_ptr<guiProductSession>(*s);
}

base::Result<std::shared_ptr<guiProductSession>> startCustomerGUIProductSession(
    std::shared_ptr<commandbase::runningCompanion> running, std::string_view manifest,
    std::shared_ptr<customerAccount> account, std::function<void(std::string_view)> output,
    std::string_view developmentArms, std::function<void()> onClose) {
  if (!account || !account->clientShared()) return base::Fail(ErrCustomerAccountStateUnavailable);
  guiProductSessionParts parts = partsFor(running, manifest);
  if (running && running->product) {
    producthost::productAttemptCompanion companion;
    companion.package = nullptr;
    companion.publicID = static_cast<std::uint32_t>(running->identity.PublicID.value());
    companion.manifestHash = parts.digest;
    const commandbase::developmentProductConsentArms arms{};
    (void)developmentArms;
    parts.customerRunner = [companion, arms](
                               std::shared_ptr<productconsole::productConsole> console,
                               std::shared_ptr<e2ee::LocalTextWriter> out) {
      return customerProductAttemptRunner(companion, std::move(console), std::move(out), arms);
    };
  }
  std::shared_ptr<e2ee::LocalTextWriter> sink;
  if (output) sink = std::make_shared<functionWriter>(std::move(output));
  auto s = productGUISession::start(std::move(parts), commandbase::kExitPolicyWait,
                                    std::move(account), std::move(sink), std::move(onClose), true);
  if (!s) return base::Fail(s.error());
  return std::shared_ptr<guiProductSession>(*s);
}

}  // namespace companiongui
