// The fixture of the TCP protocol host's tests (tests only): the host on a
// real listener on 127.0.0.1, in front of a real Join host and Login host
// over the fake runtime and a scratch vault; the controller's enrolment
// through it, raw connections to it and the host's error reports.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/protocol_host_error.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspwire/join.h"

namespace cspcompanionruntime {
class LoginApplicationHost;
}  // namespace cspcompanionruntime

namespace cspsessionhosts {
class JoinHost;
class ProtocolHost;
struct ProtocolHostConfig;

namespace tcp_protocol_host_test {

using Answer = std::tuple<std::string, std::string, bool, base::Error>;

inline const csplocalaccess::Session kChosen{{true, "view"}, "ABCDE-23456", false};

// Reads until the far side closes; false when it sent anything first.
bool ReadsOnlyTheEnd(cspcarrier::Conn& c);

std::string Codes(const std::vector<cspcompanionrecords::ProtocolHostError>& reports);

class TCPProtocolHostTest : public testing::EnrolledHostScene {
 protected:
  TCPProtocolHostTest();
  ~TCPProtocolHostTest() override;

  void SetUp() override;
  void TearDown() override;

  ProtocolHostConfig Config();
  void Start(ProtocolHostConfig c);

  cspsupervisor::ConsentRequest Request();

  std::unique_ptr<cspcarrier::Conn> Dial();
  // A connection that sends `bytes` and then waits.
  std::unique_ptr<cspcarrier::Conn> Send(base::ByteView bytes);
  cspcompanionrecords::ProtocolHostError NextReport();
  // Closes the host and collects what its channel still held.
  std::vector<cspcompanionrecords::ProtocolHostError> CloseAndDrain();

  // The controller through the whole enrolment on `s`.
  void Enrol(cspcarrier::Conn& s);
  bool Enrolled();
  base::Bytes JoinFrame(std::string mode = std::string(cspwire::kJoinModeEnroll));

  std::shared_ptr<JoinHost> join;
  std::shared_ptr<cspcompanionruntime::LoginApplicationHost> login;
  std::shared_ptr<ProtocolHost> host;
  cspcarrier::NetAddress address;
  std::atomic<int> markedJoins{0};
};

}  // namespace tcp_protocol_host_test
}  // namespace cspsessionhosts
