// The scene the Login host bindings tests share (tests only): the runtime
// over the scene's vault with the enrolled controller, a Join through a
// real Join host, the local person who answers the Login prompts, and real
// logins of the enrolled controller (testkit's LoginDriver) through a Login
// host over the real bindings, counted by testkit's fake. Its bodies compile
// once, in login_host_bindings_scene_test.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace cspcompanionruntime {
class LoginApplicationHost;
class LoginHostMaintenance;
}  // namespace cspcompanionruntime
namespace cspsessionhosts {
class JoinHost;
class maintenanceJoinAdmission;
}  // namespace cspsessionhosts
namespace cspsupervisor {
struct ConsentRequest;
}  // namespace cspsupervisor
namespace testkit {
class ApplicationController;
class FakeLoginHostBindings;
class FakeNativeCaller;
}  // namespace testkit

namespace cspcompanionruntime::login_host_bindings_test {

// The session a continued maintenance carries over.
inline const csplocalaccess::Session kContinued{{true, "none"}, "MNTNC-23456", false};

// What one consent prompt showed.
struct shown {
  csploginflow::OfferSummary offer;
  cspsessionhosts::CooperativeCandidateOverview candidate;
  std::optional<cspsessionhosts::CooperativeAdmissionPrompt> cooperative;
  int others = 0;
  std::string label;
};

// The local person: records every prompt and answers with one choice.
class person {
 public:
  person(bool allow, bool agent, std::string media, bool receipt)
      : allow_(allow), agent_(agent), media_(std::move(media)), receipt_(receipt) {}
  cspsessionhosts::LocalLoginConsent Consent();
  std::vector<shown> Seen();

 private:
  const bool allow_, agent_;
  const std::string media_;
  const bool receipt_;
  std::mutex mu_;
  std::vector<shown> seen_;
};

// Reads until the host closes the connection.
void WaitClosed(cspcarrier::Conn& c);

class LoginHostBindingsTest : public cspsessionhosts::testing::EnrolledHostScene {
 protected:
  LoginHostBindingsTest();
  ~LoginHostBindingsTest() override;

  void SetUp() override;
  void TearDown() override;

  // The runtime with room for three controllers and the cooperative pilot,
  // and the controller's enrolment at its boot with the OPAQUE setup.
  void Start(int maximumAttachments = 3);

  // The controller joins through a Join host whose person chose `chosen`
  // (the testkit's run callbacks), as a product run's Join leaves it: the
  // attachment awaits its first channel and the Join's approval is kept.
  // With `maintenance` the run carries that continuation's admission.
  void JoinThroughTheJoinHost(
      const csplocalaccess::Session& chosen,
      std::optional<csplocalaccess::PresentationCard> card = std::nullopt,
      std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> maintenance = nullptr);
  std::shared_ptr<cspsessionhosts::JoinHost> joinHost;
  // Changes the consent request the Join asks for, when set.
  std::function<void(cspsupervisor::ConsentRequest&)> shapeRequest;

  base::WallTime At(std::int64_t offsetMS) const;
  std::function<base::WallTime()> Clock() const;

  cspsessionhosts::LoginApplicationConfig Config();
  std::shared_ptr<LoginApplicationHost> Host(
      cspsessionhosts::LoginApplicationConfig c,
      std::shared_ptr<LoginHostMaintenance> maintenance = nullptr);

  // Another controller's attachment, admitted as the cooperative pilot
  // admits one (confirmed when one is attached already).
  void AttachAnother(std::uint8_t fill);

  struct login {
    base::Error run;
    bool committed = false;
  };
  // One login of the enrolled controller (intent `n`, on the channel slot
  // `slot` when given); once committed the controller ends its session.
  // With `keep` a committed channel stays open until EndKept.
  login LogIn(LoginApplicationHost& host, cspsessionhosts::LocalLoginConsent consent,
              std::uint8_t n, std::optional<csploginflow::Bytes32> slot = std::nullopt,
              bool keep = false, bool recovery = false);
  // Closes the kept channels; their runs' results.
  std::vector<base::Error> EndKept();
  struct keptChannel {
    std::unique_ptr<testkit::ApplicationController> app;
    std::future<base::Error> served;
  };
  std::vector<keptChannel> kept;

  std::shared_ptr<testkit::FakeLoginHostBindings> bindings;
  std::shared_ptr<testkit::FakeNativeCaller> native;
};

}  // namespace cspcompanionruntime::login_host_bindings_test
