#include "companion/cspcompanionruntime/login_host_scene_test.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "base/context.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_native_caller.h"

namespace cspcompanionruntime::login_host_test {

cspsessionhosts::LocalLoginConsent Allow() {
  return [](const base::Context&, const cspsessionhosts::LoginConsentPrompt& p) {
    return std::tuple{true, p.Access ? p.Access->Select(true, "interactive") : base::Error()};
  };
}

void WaitClosed(cspcarrier::Conn& c) {
  std::uint8_t b[16];
  while (c.Read(b).n > 0) {
  }
}

void LoginHostTest::SetUp() {
  EnrolledHostScene::SetUp();
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  bindings = testkit::FakeLoginHostBindings::Counting();
  native = std::make_shared<testkit::FakeNativeCaller>("link-none");
  caller = std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native);
}

base::WallTime LoginHostTest::At(std::int64_t offsetMS) const {
  return base::WallTime::FromUnixMillis(*e.now.UnixMillis() + offsetMS);
}

cspsessionhosts::LoginApplicationConfig LoginHostTest::Config() {
  return cspsessionhosts::testing::EnrolledLoginConfig(e, native, [this] { return At(2000); });
}

std::shared_ptr<LoginApplicationHost> LoginHostTest::Host(
    cspsessionhosts::LoginApplicationConfig c) {
  auto h = NewLoginApplicationHost(runtime, std::move(c), bindings);
  EXPECT_TRUE(h) << testkit::ErrorOf(h);
  return h ? *h : nullptr;
}

}  // namespace cspcompanionruntime::login_host_test
