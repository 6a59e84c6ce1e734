#include "companion/cspsessionhosts/direct_lan_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/worker_pool.h"
#include "testkit/fake_protocol_host.h"

namespace cspsessionhosts {
namespace {

// A Join or Login host stand-in that records its close.
class ClosedOwner final : public RuntimeOwned {
 public:
  void closeRuntime() override {
    ++closes;
    closed.Notify();
  }
  std::atomic<int> closes{0};
  base::Signal closed;
};

struct Fixture {
  std::shared_ptr<testkit::FakeProtocolHost> protocol =
      std::make_shared<testkit::FakeProtocolHost>();
  std::shared_ptr<ClosedOwner> join = std::make_shared<ClosedOwner>();
  std::shared_ptr<ClosedOwner> login = std::make_shared<ClosedOwner>();
  std::atomic<int> lifetimeCancels{0};

  std::shared_ptr<DirectLANHost> Host(bool withProtocol = true) {
    DirectLANHostParts parts;
    if (withProtocol) parts.protocol = protocol;
    parts.join = join;
    parts.login = login;
    parts.password = std::make_shared<base::SecretBytes>(
        base::AsBytes("0123456789abcdef0123456789abcdef0123456789abcdef"));
    parts.address = "127.0.0.1:47641";
    parts.cancelLifetime = [this] { ++lifetimeCancels; };
    return std::make_shared<DirectLANHost>(std::move(parts));
  }
};

TEST(DirectLANHost, RetireWaitsForTheRunningSessionThenCloses) {
  Fixture f;
  auto host = f.Host();
  f.protocol->BeginSession();
  host->Retire();
  EXPECT_TRUE(f.protocol->Retired());
  EXPECT_FALSE(host->Done().Notified());
  EXPECT_EQ(f.join->closes.load(), 0);

  f.protocol->EndSession();
  ASSERT_FALSE(f.login->closed.Wait(base::Context::Background()));
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(f.protocol->Closes(), 1);
  EXPECT_EQ(f.join->closes.load(), 1);
  EXPECT_EQ(f.lifetimeCancels.load(), 1);
}

// A listener is retired at every renewal while its sessions may stay open
// for hours: retired hosts must not hold the shared workers, or everything
// else posted there (timer follow-ups, closes) stalls behind them.
TEST(DirectLANHost, RetiredHostsWithOpenSessionsHoldNoWorker) {
  constexpr int kRetired = 80;  // more than the shared workers' cap
  std::vector<std::unique_ptr<Fixture>> fixtures;
  std::vector<std::shared_ptr<DirectLANHost>> hosts;
  for (int i = 0; i < kRetired; ++i) {
    fixtures.push_back(std::make_unique<Fixture>());
    hosts.push_back(fixtures.back()->Host());
    fixtures.back()->protocol->BeginSession();
    hosts.back()->Retire();
  }
  base::Signal ran;
  base::SharedWorkers().Post([&ran] { ran.Notify(); });
  auto bound = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60),
                                 base::SystemContinuousClock());
  EXPECT_FALSE(ran.Wait(bound.ctx)) << "a task posted after the retires did not run";

  for (auto& f : fixtures) f->protocol->EndSession();
  for (auto& f : fixtures) ASSERT_FALSE(f->login->closed.Wait(base::Context::Background()));
  for (auto& h : hosts) EXPECT_TRUE(h->DoneContext().Done());
  (void)ran.Wait(base::Context::Background());  // before `ran` goes
}

TEST(DirectLANHost, CloseAfterRetireEndsTheSessionsAtOnceAndActsOnce) {
  Fixture f;
  auto host = f.Host();
  f.protocol->BeginSession();
  host->Retire();
  host->Retire();
  host->Close();
  EXPECT_TRUE(host->Done().Notified());
  EXPECT_EQ(f.protocol->Closes(), 1);
  EXPECT_EQ(f.join->closes.load(), 1);
  EXPECT_EQ(f.login->closes.load(), 1);
  host->Close();
  EXPECT_EQ(f.protocol->Closes(), 1);
  EXPECT_EQ(f.lifetimeCancels.load(), 1);
  EXPECT_EQ(host->Address(), "127.0.0.1:47641");
  EXPECT_FALSE(host->Errors()->Receive().has_value());  // closed with the host
}

TEST(DirectLANHost, WithoutProtocolHostDoneAndErrorsAreClosedAndRetireClosesAtOnce) {
  Fixture f;
  auto host = f.Host(/*withProtocol=*/false);
  EXPECT_TRUE(host->Done().Notified());
  ASSERT_NE(host->Errors(), nullptr);
  EXPECT_FALSE(host->Errors()->Receive().has_value());  // already closed
  host->Retire();
  EXPECT_EQ(f.join->closes.load(), 1);
  EXPECT_EQ(f.login->closes.load(), 1);
  EXPECT_EQ(f.lifetimeCancels.load(), 1);
}

}  // namespace
}  // namespace cspsessionhosts
