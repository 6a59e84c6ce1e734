// The registry setup exchange over both origins (a direct registry session
// of the package's companion and a committed channel of its supervisor)
// when the origin, the run and the owner package end at once, or the
// origin ends after the run started.
#include "companion/csplocalpackage/registry_setup_run_testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/bytes.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/csplocalpackage/local_package.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"

namespace csplocalpackage {
namespace {

using testing_util::RegistrySetupRunTest;

// Two "authorize" requests and the origin's end at once: whichever wins,
// everything the setup made goes, and the package closes cleanly.
TEST_P(RegistrySetupRunTest, AuthorizeRacingTheOriginsEndLeavesNothing) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto a = std::async(std::launch::async, [&] {
    start.wait();
    return Authorize(setup, setup.grant);
  });
  auto b = std::async(std::launch::async, [&] {
    start.wait();
    return Authorize(setup, setup.grant);
  });
  auto end = std::async(std::launch::async, [&] {
    start.wait();
    origin.end();
  });
  go.set_value();
  end.get();
  // The run cannot publish (its relay is unreachable): both are refused.
  EXPECT_RESULT_ERROR(a.get(), cspapplication::ErrRegistrySetup);
  EXPECT_RESULT_ERROR(b.get(), cspapplication::ErrRegistrySetup);
  // The close waits for the setup's tasks (its run's or its origin's).
  EXPECT_FALSE(pkg->Close());
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  pkg.reset();
}

// After "authorize" started the run, the origin's end refuses the waiting
// answer but leaves the run going: once the selected Registry answers its
// ticket, it dials the relay (a listener here, which then hangs up).
TEST_P(RegistrySetupRunTest, TheOriginsEndAfterTheStartLeavesTheRunGoing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  testkit::FakeRegistry::SecurityNode node{
      cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                            cspconnectioninfo::kCarrierWSS, ntohs(address.sin_port),
                                            cspcarrier::testing::PrivateProfile("relay.test")),
      base::ToBytes(selected.ManifestSHA256())};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = selected.MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);

  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  registry.SetFault({testkit::RegistryFault::kHold, {}, 0, "rendezvous_ticket", 1});
  auto first = std::async(std::launch::async, [&] { return Authorize(setup, setup.grant); });
  ASSERT_TRUE(registry.WaitForFaults(1, std::chrono::minutes(1)));
  origin.end();
  EXPECT_RESULT_ERROR(first.get(), cspapplication::ErrRegistrySetup);
  EXPECT_EQ(pkg->externalScopeCount(), 1u);

  registry.ReleaseHeld();
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 60000), 1) << "the run never dialled its relay";
  const int dialled = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(dialled, 0);
  if (dialled >= 0) ::close(dialled);
  ::close(listener);
  ASSERT_NO_FATAL_FAILURE(WaitSetupEnded(2));
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(pkg->RunRoot()));
}

// The scope closed at once by its run's end, by the origin watch and by the
// owner package's close: it closes once and the owner's close succeeds.
TEST_P(RegistrySetupRunTest, TheRunTheOriginAndTheOwnerCloseTheScopeAtOnce) {
  const auto setup = Prepare();
  ASSERT_FALSE(setup.grant.empty());
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto authorize = std::async(std::launch::async, [&] {
    start.wait();
    return Authorize(setup, setup.grant);
  });
  auto end = std::async(std::launch::async, [&] {
    start.wait();
    origin.end();
  });
  auto close = std::async(std::launch::async, [&] {
    start.wait();
    return pkg->Close();
  });
  go.set_value();
  EXPECT_RESULT_ERROR(authorize.get(), cspapplication::ErrRegistrySetup);
  end.get();
  EXPECT_FALSE(close.get());
  EXPECT_EQ(pkg->externalSetupCount(), 0u);
  EXPECT_EQ(pkg->externalScopeCount(), 0u);
  pkg.reset();
}

}  // namespace
}  // namespace csplocalpackage
