#include "companion/csplocalpackage/local_package_testing.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "base/context.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspvault/store.h"
#include "testkit/error_assert.h"

namespace csplocalpackage::testing_util {
namespace {

namespace fs = std::filesystem;

// A lifecycle ticker that tells when the runtime's lifecycle task let go of
// it, which the runtime's close does first.
class WatchedTicker final : public cspcompanionruntime::LifecycleTicker {
 public:
  explicit WatchedTicker(std::shared_ptr<base::Signal> gone) : gone_(std::move(gone)) {}
  ~WatchedTicker() override { gone_->Notify(); }
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }

 private:
  std::shared_ptr<base::Signal> gone_;
};

}  // namespace

std::vector<std::string> RunDirectories(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root + "/run"))
    if (cspcompanionrecords::isRunDirectoryName(e.path().filename().string()))
      out.push_back(e.path().string());
  return out;
}

LocalPackageConfig Make(const cspfeature::Gate* gate, std::string root, std::string passphrase,
                        bool create) {
  LocalPackageConfig config;
  config.Gate = gate;
  config.Root = std::move(root);
  config.Passphrase = std::move(passphrase);
  config.CreateVault = create;
  return config;
}

void LocalPackageTest::SetUp() {
  ASSERT_FALSE(scratch.path().empty());
  root = scratch.path();
}

LocalPackageConfig LocalPackageTest::Config(bool create) {
  return Make(&gate, root, std::string(kPassphrase), create);
}

cspcompanionrecords::Settings LocalPackageTest::Initial(std::string relay) {
  cspcompanionrecords::Settings s = cspcompanionrecords::DefaultSettings();
  s.KeepWaiting = true;
  s.SecurityRelay = std::move(relay);
  return s;
}

localPackageServices LocalPackageTest::Watched() {
  localPackageServices services;
  services.runtimeClocks.ticker = [gone = tickerGone] {
    return std::make_unique<WatchedTicker>(gone);
  };
  return services;
}

void LocalPackageTest::ExpectVaultClosed() {
  auto reopened = cspvault::Store::Open(root + "/data/vault", kPassphrase, {});
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_FALSE(reopened->Close());
}

void LocalPackageTest::CreatePackage(std::string relay) {
  auto config = Config(true);
  config.InitialSettings = Initial(std::move(relay));
  auto pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
  ASSERT_FALSE(pkg->Close());
}

}  // namespace csplocalpackage::testing_util
