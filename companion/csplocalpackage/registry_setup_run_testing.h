// The scene of the registry setup run tests: the external Registry scene
// with a package that holds the companion identity, and one origin of
// setups (a direct registry session of the companion, a committed channel
// of its supervisor, or a controller on that channel served by the real
// application server) whose runs report to a fake start-up display. The
// selected Registry's security node is a relay that accepts no connection,
// or, in RegistrySetupPublishedTest, a working fake relay. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspcompanionrecords/external_registry_testing.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_startup_tracker.h"

namespace continuous {
class ManualClock;
}
namespace cspsessionhosts {
struct ProductRunConfig;
}
namespace linkapi {
class Caller;
}
namespace testkit {
class FakeRelay;
}

namespace csplocalpackage::testing_util {

// Where a setup's requests come from: a direct registry session, a committed
// channel whose handler is called as the application server calls it, or a
// controller on that channel served by the real application server.
enum class OriginKind { kDirect, kChannel, kController };

// The origin's name in a parameterised test's name.
std::string OriginName(const ::testing::TestParamInfo<OriginKind>& p);

// The controller's end of an application channel served by the real server.
class ServedController;

// One origin of setups: how its requests reach the package and how it ends.
struct Origin {
  std::string name;
  std::function<base::Result<std::string>(const cspapplication::RegistrySetupRequest&)> call;
  std::function<void()> end;
};

class RegistrySetupRunTest : public cspcompanionrecords::testing_util::ExternalRegistryScene,
                             public ::testing::WithParamInterface<OriginKind> {
 protected:
  RegistrySetupRunTest();
  ~RegistrySetupRunTest() override;

  void SetUp() override;
  void TearDown() override;

  void MakeOrigin(OriginKind kind, const cspsessionhosts::ProductRunConfig& run);

  // "prepare" answered; the grant the account service would give for the
  // endpoint it names.
  struct preparedSetup {
    std::string id;
    std::string grant;
    cspconnectioninfo::AccountServiceAdmissionBinding binding;
  };
  preparedSetup Prepare(char idDigit = 'd');
  base::Result<std::string> Authorize(const preparedSetup& s, const std::string& grant);
  // The setup's entry on the start-up display, once the setup finished it:
  // by then its scope is closed and its run directory removed. A started
  // setup's run finishes it first, as every product connection run does.
  void WaitSetupEnded(std::size_t finishes = 1);

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<continuous::ManualClock> clock;
  std::shared_ptr<linkapi::Caller> caller;
  std::shared_ptr<testkit::FakeStartupTracker> tracker =
      std::make_shared<testkit::FakeStartupTracker>();
  platform::ScratchDir root;
  std::string selection;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust selected;
  std::unique_ptr<LocalPackage> pkg;
  cspidentity::Binding companion;
  std::optional<base::CancelableContext> channelCtx;
  std::unique_ptr<ServedController> served;
  Origin origin;
};

// The selected Registry's security node is a working fake relay (product
// mode, tickets of the fake registry checked), so a started run opens its
// relay and publishes its route there.
class RegistrySetupPublishedTest : public RegistrySetupRunTest {
 protected:
  RegistrySetupPublishedTest();
  ~RegistrySetupPublishedTest() override;

  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<testkit::FakeRelay> relay;
};

}  // namespace csplocalpackage::testing_util
