// The fixture the direct LAN road tests share (tests only): the LAN control
// with a start function around StartDirectLAN on 127.0.0.1 over the fake
// session host runtime and the real direct LAN ports, a vault, a wormhole
// mailbox for the invitation, the packaged consent dialog's stand-in for the
// join prompt and the fake core behind a native session registry, with the
// controller's steps (bootstrap, join intent, login intent) as helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspcompanionrecords/protocol_host_error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_consent_dialog.h"

namespace cspcarrier {
class Conn;
}
namespace csplogin {
struct LoginIntentBody;
}
namespace cspwire {
struct JoinIntentBody;
}
namespace nativesession {
class productNativeSessions;
}
namespace testkit {
class BootstrapClient;
class EnrollAgent;
class FakeDirectLANPackage;
class FakeSessionHostRuntime;
class RealDirectLANPorts;
class WormholeMailbox;
}  // namespace testkit

namespace productlan {
namespace direct_lan_road_test {

inline constexpr std::string_view kComputerID = "123456789";
inline constexpr std::string_view kEnrollPassword = "correct horse";

// What the LAN control prints, for a test to wait on.
struct Console {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  productLANOutput Func();
  bool WaitFor(std::string_view want);
  std::string Take();
};

// Whether /proc/net/tcp lists a listening socket on `port`.
bool Listening(std::uint16_t port);

class DirectLANRoad : public cspsupervisor::testing_util::VaultTest {
 protected:
  DirectLANRoad();
  ~DirectLANRoad() override;

  static void SetUpTestSuite();
  static void TearDownTestSuite();

  void SetUp() override;
  void TearDown() override;

  productLANStart Start();

  // The invitation's code as the console's V key shows it.
  std::string ShownCode();

  std::unique_ptr<cspcarrier::Conn> Dial();

  base::Result<std::unique_ptr<testkit::BootstrapClient>> Bootstrap(const std::string& password,
                                                                    bool guess = false);

  cspwire::JoinIntentBody Intent();

  csplogin::LoginIntentBody LoginIntent(const cspwire::JoinIntentBody& join,
                                        const testkit::EnrollAgent& enroll);

  bool CredentialStored();

  // Connections made by `attempt` until the host reports one (a report
  // reaches only a reader that already waits; each attempt ends after the
  // host made or dropped its report).
  cspcompanionrecords::ProtocolHostError NextReport(const std::function<void()>& attempt);

  std::string receipts() const;

  // The receipt files written so far.
  std::vector<std::string> ReceiptFiles() const;

  static void WaitClosed(cspcarrier::Conn& c);

  static testkit::WormholeMailbox* mailbox_;
  cspbootstrap::testing::Material m;
  cspidentity::Binding companion, controller;
  base::SecretBytes companionKey;
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
  platform::ScratchDir scratch;
  testkit::FakeConsentDialog dialog;
  std::string dialogProgram;
  std::atomic<int> joinPrompts{0}, loginPrompts{0};
  std::unique_ptr<testkit::FakeDirectLANPackage> fake;
  std::unique_ptr<testkit::RealDirectLANPorts> package;
  nativesession::testing::CorePackage core;
  std::shared_ptr<nativesession::productNativeSessions> registry;
  cspsupervisor::ConsentRequest consent;
  std::uint16_t port = 0;
  Console console;
  std::shared_ptr<productLANControl> lan;
  base::Signal authenticated, disconnected;
};

}  // namespace direct_lan_road_test
}  // namespace productlan
