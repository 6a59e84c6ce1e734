// The Login application host's Serve loop and its close: the enrolled
// controller logs in over loopback TCP, the host's close ends the channels
// the loop accepted, and concurrent logins end when the host closes mid-run.
#include "companion/cspcompanionruntime/login_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionruntime/login_host_scene_test.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_login_host_bindings.h"
#include "testkit/fake_session_host_runtime.h"
#include "testkit/login_driver.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::login_host_test {
namespace {

using namespace std::chrono_literals;

// Serve on a loopback TCP listener: the enrolled controller dials and logs
// in (one consent callback for the loop, one login allowed), and closing the
// host closes the listener, which ends the loop.
TEST_F(LoginHostTest, ServeLogsInOverLoopbackTCPUntilTheHostCloses) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  auto host = Host(Config());
  ASSERT_TRUE(host);
  auto tcp = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  const auto addr = tcp->Addr();
  auto listener = cspapplicationruntime::TCPHostListener(std::move(tcp));
  auto served = std::async(std::launch::async, [&] {
    return host->Serve(base::Context::Background(), listener.get(), Allow(), nullptr, 0s, Clock());
  });
  auto conn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), addr));
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*conn, *conn);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->committed);
  EXPECT_EQ(bindings->Consents(), 1);
  EXPECT_EQ(bindings->Allowed(), 1);
  conn->CloseWrite();
  WaitClosed(*conn);
  host->closeRuntime();
  (void)served.get();
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u);
}

// Closing the host ends the channels its Serve loop accepted too: once close
// returns, the controller's open channel no longer serves calls.
TEST_F(LoginHostTest, CloseEndsTheChannelsServeAccepted) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  AnswerCalls();
  auto c = Config();
  c.Caller = caller;
  auto host = Host(std::move(c));
  ASSERT_TRUE(host);
  auto tcp = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  const auto addr = tcp->Addr();
  auto listener = cspapplicationruntime::TCPHostListener(std::move(tcp));
  auto served = std::async(std::launch::async, [&] {
    return host->Serve(base::Context::Background(), listener.get(), Allow(), nullptr, 0s, Clock());
  });
  std::unique_ptr<cspcarrier::Conn> conn =
      ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), addr));
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto outcome = driver.RunToCommitted(*conn, *conn);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->committed);
  testkit::ApplicationController app(std::move(conn), driver.TakeChannel());
  EXPECT_EQ(Call(app, "r1"), "completed");

  host->closeRuntime();
  EXPECT_EQ(Call(app, "r2").substr(0, 7), "error: ") << "the channel outlived the host's close";
  app.CloseWrite();
  (void)served.get();
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u);
}

// Eight logins of the enrolled controller at once on one host (the login
// manager and the supervisor refuse most), then the host closes mid-run:
// every run ends, close returns after them, and the supervisor holds no
// pending connection afterwards.
TEST_F(LoginHostTest, ConcurrentLoginsEndWhenTheHostClosesMidRun) {
  ASSERT_NO_FATAL_FAILURE(EnrollAtBoot());
  auto host = Host(Config());
  ASSERT_TRUE(host);
  constexpr int kLogins = 8;
  std::vector<std::jthread> runs;
  std::vector<std::jthread> controllers;
  std::atomic<int> ended{0};
  for (int i = 0; i < kLogins; ++i) {
    auto [controllerEnd, companionEnd] = testkit::ConnPair();
    std::shared_ptr<cspcarrier::Conn> conn(std::move(companionEnd));
    runs.emplace_back([&, conn] {
      (void)host->Run(base::Context::Background(), conn, Allow(), nullptr, 0s, Clock());
      ended.fetch_add(1);
    });
    controllers.emplace_back(
        [&, end = std::shared_ptr<cspcarrier::Conn>(std::move(controllerEnd))] {
          testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                                      e.fx.companionKey.publicKey, e.enrollAgent->binding(),
                                      e.password);
          (void)driver.RunToCommitted(*end, *end);
          WaitClosed(*end);
        });
  }
  while (bindings->Consents() != kLogins) std::this_thread::yield();  // every run has begun
  host->closeRuntime();
  // Each run gives back its connection lease before its count is released
  // (a run's own return comes after that and is seen once it is joined).
  EXPECT_EQ(runtime->supervisor()->PendingApplicationConnections(), 0u)
      << "close returned before every run ended";
  runs.clear();
  EXPECT_EQ(ended.load(), kLogins);
  controllers.clear();
  // A login adopted before the close leaves the enrolled controller's
  // attachment active and filed; nothing else may stay.
  const auto active =
      static_cast<std::int64_t>(runtime->supervisor()->ActiveAttachmentOverviews().size());
  EXPECT_LE(active, 1);
  auto left = runtime->supervisor()->WaitingInventory();
  left.ActiveAttachments -= active;
  left.RetainedAttachments -= active;
  EXPECT_EQ(left, attachsupervisor::WaitingInventory{});
}

}  // namespace
}  // namespace cspcompanionruntime::login_host_test
