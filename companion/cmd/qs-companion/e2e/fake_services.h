// The fake relay and the fake registry naming it, started as scripts/run.sh
// starts them: the registry prints what the relay needs to be its relay, the
// relay starts first, and the registry's node statements then name the
// relay's port. Shared by the end-to-end tests of this directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/peer_process.h"

namespace qscompanion::e2e {

// Starts `relay` and then `registry` (its state in `registryDir`, made here),
// each waited for up to `bound`; `relayPort` is the relay's port and the
// registry's printed values ("embedded-trust", "relay-endpoint", …) are
// returned in `registryPrinted`. Fails the test on any error: callers check
// HasFatalFailure().
inline void StartFakeRelayAndRegistry(std::optional<testkit::PeerProcess>& relay,
                                      std::optional<testkit::PeerProcess>& registry,
                                      const std::filesystem::path& registryDir,
                                      std::chrono::milliseconds bound, std::string& relayPort,
                                      std::map<std::string, std::string>& registryPrinted) {
  const std::string testdata = std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/";
  testkit::PeerProcess arguments({QS_FAKE_REGISTRY_PROGRAM, "--relay-arguments"});
  ASSERT_EQ(arguments.Wait(bound), 0) << arguments.output();
  std::vector<std::string> relayArgv = {QS_FAKE_RELAY_PROGRAM, "--websocket", testdata + "leaf.pem",
                                        testdata + "leaf-key.pem"};
  std::istringstream lines(arguments.output());
  for (std::string line; std::getline(lines, line);) relayArgv.push_back(line);
  relay.emplace(relayArgv);
  auto relayPrinted = relay->ReadValuesUntil("ready", bound);
  ASSERT_TRUE(relayPrinted.count("port")) << relay->output();
  relayPort = relayPrinted["port"];
  std::filesystem::create_directories(registryDir);
  registry.emplace(std::vector<std::string>{QS_FAKE_REGISTRY_PROGRAM, "--dir", registryDir,
                                            "--relay-node", relayPort, std::string(64, '0'),
                                            testdata + "ca.der", testdata + "leaf.der"});
  registryPrinted = registry->ReadValuesUntil("ready", bound);
  ASSERT_TRUE(registryPrinted.count("embedded-trust")) << registry->output();
}

}  // namespace qscompanion::e2e
