// The fixture of the tests of the Join host's own run callbacks (tests
// only): the join run scene with the callbacks recorded, controllers of
// their own intent, the person's prompts counted, and a runtime with one
// controller attached already.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "companion/cspsessionhosts/join_host_run_testing.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace testkit {
class RecordingJoinRunCallbacks;
}  // namespace testkit

namespace cspsessionhosts::testing {

class JoinRunCallbacksTest : public JoinRunScene {
 protected:
  JoinRunCallbacksTest();
  ~JoinRunCallbacksTest() override;

  // A controller whose intent has its own ID and, when given, its own expiry.
  void NewAgent(std::uint8_t id, std::optional<std::int64_t> expiresAfterIssueMS = std::nullopt);
  std::function<void(cspcarrier::Conn&)> ToReadyAck();
  // Counts the person's prompts; answers as RunConfig's default would.
  void CountPrompts();
  // A runtime that admits a second controller behind the cooperative
  // warning, with one controller attached already.
  void WithAttachedController();

  std::shared_ptr<testkit::RecordingJoinRunCallbacks> recorded;
  std::atomic<int> prompted{0};
};

}  // namespace cspsessionhosts::testing
