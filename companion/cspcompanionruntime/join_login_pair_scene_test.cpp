#include "companion/cspcompanionruntime/join_login_pair_scene_test.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "testkit/fake_native_caller.h"

namespace cspcompanionruntime::join_login_pair_test {

using namespace std::chrono_literals;

cspsessionhosts::JoinHostConfig JoinLoginPairTest::JoinConfig(
    cspsessionhosts::JoinAgentResolver resolve) {
  return cspsessionhosts::testing::EnrolledJoinHostConfig(e, 16, std::move(resolve));
}

cspsessionhosts::JoinEnrollmentConfig JoinLoginPairTest::RunConfig(
    cspsessionhosts::LocalJoinConsent confirm) {
  cspsessionhosts::JoinEnrollmentConfig c;
  c.Consent = cspsessionhosts::testing::EnrolledConsentRequest(e);
  c.Confirm = std::move(confirm);
  c.Timeout = 0s;  // the full run limit: nothing here ends a run but its host
  c.Now = [now = e.now] { return now; };
  return c;
}

cspsessionhosts::LoginApplicationConfig JoinLoginPairTest::LoginConfig() {
  return cspsessionhosts::testing::EnrolledLoginConfig(
      e, std::make_shared<testkit::FakeNativeCaller>("link-none"), LoginClock());
}

std::function<base::WallTime()> JoinLoginPairTest::LoginClock() const {
  return [at = base::WallTime::FromUnixMillis(*e.now.UnixMillis() + 2000)] { return at; };
}

void JoinLoginPairTest::EnrollAtBoot() {
  cspsessionhosts::testing::EnrollAtBoot(e, *runtime, persistence.get());
}

cspwire::JoinIntentBody JoinLoginPairTest::IntentOf(int i) const {
  cspwire::JoinIntentBody intent = e.fx.intent;
  intent.IntentID = base::NullableBytes(base::Bytes(32, static_cast<std::uint8_t>(0x40 + i)));
  return intent;
}

}  // namespace cspcompanionruntime::join_login_pair_test
