// The scene of the Mobile-started product host's end-to-end roads: the
// loopback companion's `mobile-product-host` in a child process whose
// standard streams are this test's lane, the fake registry and relay and a
// wormhole mailbox, controllers A and B, and the steps the roads take as the
// host's parent and as the controllers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/cmd/qs-companion/e2e/lan_controller_steps.h"
#include "companion/cmd/qs-companion/e2e/lane_parent_task.h"
#include "companion/cmd/qs-companion/e2e/mobile_host_scene.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/mobile_lane_parent.h"
#include "testkit/peer_process.h"
#include "testkit/trust_factory.h"
#include "testkit/wormhole_mailbox.h"

namespace cspcarrier {
class Conn;
}
namespace testkit {
class ApplicationController;
}

namespace qscompanion::e2e::mobile_product {

namespace fs = std::filesystem;
using Request = testkit::MobileLaneParent::Request;

inline constexpr std::string_view kSession = "mobile-e2e-session";
inline constexpr std::chrono::seconds kBound{60};

class MobileProduct : public testing::Test {
 protected:
  MobileProduct();
  ~MobileProduct() override;

  void SetUp() override;

  fs::path ProductRoot() const;

  // True once the product root holds an entry (the command makes the root
  // empty; the host's run puts the first one there as it opens the sealed
  // product), false at `deadline`. Each look follows a change inotify
  // reports in the session root or the product root.
  bool AwaitProductRootEntry(std::chrono::steady_clock::time_point deadline);

  // The host with `policy`, its standard streams on `parent`'s lane.
  std::unique_ptr<testkit::PeerProcess> StartHost(Parent& parent, std::string_view policy,
                                                  const fs::path& sessionRoot,
                                                  const std::vector<std::string>& more = {});

  // "lan-access.json" once the LAN listener published it: the access file is
  // written before the host counts its owner, which is before its first
  // agent-state line.
  // Each read also notes the host's listening sockets for ExpectCleanEnd (a
  // resume opens a new listener, and the test reads its new password).
  LANAccess ReadLANAccess();

  // Notes the sockets the host holds listening on the LAN port now; the host
  // publishes its access file once its listener listens.
  void NoteLANListener();

  std::unique_ptr<cspcarrier::Conn> DialLAN();

  // Controller `c` over the LAN listener: the bootstrap ("lan_join") with the
  // access file's password, then the Join and enrolment on the same
  // connection (the consent dialog allows).
  void JoinOverLAN(const LANAccess& lan, Controller& c);

  // A Login of `c` over the LAN listener on a new connection; the Join's
  // approval covers it. A Login the companion closed before its first frame
  // (while it finished the Join) is tried again, as a controller would.
  std::unique_ptr<testkit::ApplicationController> LoginOverLAN(Controller& c);

  // The copy text of the first "publish_connection_info" request from index
  // `from` on, read as a controller reads it; its index in *at.
  std::optional<cspconnectioninfo::DecodedCopy> PublishedCopy(Parent& parent, std::size_t from = 0,
                                                              std::size_t* at = nullptr);

  // Controller `c` through the fake relay on the route `copy` names: the
  // Join and enrolment (the consent dialog decides). The Join's error, or
  // none.
  base::Error JoinThroughRelay(const cspconnectioninfo::DecodedCopy& copy, Controller& c);

  // The payloads of the "publish_agent_state" requests so far.
  static std::vector<std::string> AgentStates(Parent& parent);

  // A change line to the fake registry and its answer.
  std::string RegistryChange(const std::string& line);

  // A change line to the fake relay and its answer ("await-rp1" waits up to
  // a minute in the relay).
  std::string RelayChange(const std::string& line);

  // For failure messages: the lane's lines so far, the host's standard error
  // that has come and who else holds the LAN port.
  std::string Trace(Parent& parent);

  // What the host's end leaves: no product root, no process of its group,
  // the instance lease free.
  void ExpectCleanEnd();

  testkit::TrustFactory trust_;
  platform::ScratchDir scratch_;
  testkit::WormholeMailbox mailbox_;
  std::optional<testkit::PeerProcess> relay_, registry_;
  std::string trustFile_, epochText_;
  fs::path package_, behaviour_, dialogLog_, sessionRoot_, otherSessionRoot_, epochFile_;
  cspconnectioninfo::FixedServiceEndpoint relayEndpoint_;
  Controller a_, b_;
  // The host's LAN listening sockets seen during the run (socket inodes).
  std::vector<std::string> lanListeners_;
  // The host goes first, so that the parent's read of its output ends.
  std::optional<Parent> parent_;
  std::unique_ptr<testkit::PeerProcess> host_;
};

}  // namespace qscompanion::e2e::mobile_product
