// The scene the Login host tests share (tests only): the runtime started
// over the scene's vault, a host over testkit's counting bindings and a
// native caller, the person who allows every Login, and the calls a
// committed channel makes. Its bodies compile once, in
// login_host_scene_test.cpp, but LogInAndCall, which only the login file
// uses, in login_host_login_test.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace cspcompanionrecords::testing {
class BoundNativeCaller;
}  // namespace cspcompanionrecords::testing
namespace cspcompanionruntime {
class LoginApplicationHost;
}  // namespace cspcompanionruntime
namespace testkit {
class ApplicationController;
class FakeLoginHostBindings;
class FakeNativeCaller;
}  // namespace testkit

namespace cspcompanionruntime::login_host_test {

// The local person allows the agent with interactive media.
cspsessionhosts::LocalLoginConsent Allow();

// Reads until the host closes the connection.
void WaitClosed(cspcarrier::Conn& c);

class LoginHostTest : public cspsessionhosts::testing::EnrolledHostScene {
 protected:
  void SetUp() override;
  base::WallTime At(std::int64_t offsetMS) const;

  cspsessionhosts::LoginApplicationConfig Config();
  std::shared_ptr<LoginApplicationHost> Host(cspsessionhosts::LoginApplicationConfig c);
  // The controller's enrollment in the vault at the supervisor's boot, with a
  // grant of the "exec" capability, and the OPAQUE setup its login uses (as
  // the Join host leaves them).
  void EnrollAtBoot() { cspsessionhosts::testing::EnrollAtBoot(e, *runtime, persistence.get()); }
  std::string LogInAndCall();
  // The native caller answers every call as completed.
  void AnswerCalls();
  // A read call on the committed channel; its state as answered.
  std::string Call(testkit::ApplicationController& app, const std::string& id);
  // The controller's normal end of the session.
  std::string EndSession(testkit::ApplicationController& app);
  // One call document on the committed channel; its state as answered.
  std::string Call(testkit::ApplicationController& app, const std::string& id,
                   const std::string& call);
  std::shared_ptr<cspcompanionrecords::testing::BoundNativeCaller> caller;
  base::Error runResult;  // of LogInAndCall's run
  std::function<base::WallTime()> Clock() {
    return [this] { return At(2000); };
  }

  std::shared_ptr<testkit::FakeLoginHostBindings> bindings;
  std::shared_ptr<testkit::FakeNativeCaller> native;
};

}  // namespace cspcompanionruntime::login_host_test
