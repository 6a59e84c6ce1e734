// The scene the Join and Login host pair tests share (tests only): a Join
// host's and a Login host's configurations for the scene's companion over
// one runtime listening on loopback, the controller's enrolment at the
// supervisor's boot, and join intents of the fixture's controller. Its
// bodies compile once, in join_login_pair_scene_test.cpp.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/enrolled_hosts_testing.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspwire/join.h"

namespace cspcompanionruntime::join_login_pair_test {

// A Join consent's answer: (compared text, mechanism, allowed, error).
using Answer = std::tuple<std::string, std::string, bool, base::Error>;

// The session the Join's person chooses.
inline const csplocalaccess::Session kChosen{{true, "view"}, "ABCDE-23456", false};

class JoinLoginPairTest : public cspsessionhosts::testing::ListeningHostScene {
 protected:
  // The Join host's configuration; `resolve` stands for the canonical
  // controller lookup (the enrolled controller's binding when none).
  cspsessionhosts::JoinHostConfig JoinConfig(cspsessionhosts::JoinAgentResolver resolve = {});

  cspsessionhosts::JoinEnrollmentConfig RunConfig(cspsessionhosts::LocalJoinConsent confirm);

  cspsessionhosts::LoginApplicationConfig LoginConfig();
  std::function<base::WallTime()> LoginClock() const;

  // The controller's enrolment in the vault at the supervisor's boot and the
  // OPAQUE setup its logins use, as an earlier join left them.
  void EnrollAtBoot();

  // A join intent of the fixture's controller with an intent ID of its own.
  cspwire::JoinIntentBody IntentOf(int i) const;
};

}  // namespace cspcompanionruntime::join_login_pair_test
