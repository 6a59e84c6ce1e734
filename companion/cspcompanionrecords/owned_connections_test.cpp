#include "companion/cspcompanionrecords/owned_connections.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspcompanionrecords/forwarding_conn_testing.h"
#include "testkit/bootstrap_client.h"

namespace cspcompanionrecords {
namespace {

// Records its Close into a shared journal and signals it.
class journalConn final : public testing::ForwardingConn {
 public:
  journalConn(std::unique_ptr<cspcarrier::Conn> inner, std::string name,
              std::shared_ptr<std::vector<std::string>> journal, std::shared_ptr<std::mutex> mu)
      : ForwardingConn(std::move(inner)),
        name_(std::move(name)),
        journal_(std::move(journal)),
        mu_(std::move(mu)) {}
  base::Error Close() override {
    {
      std::lock_guard lock(*mu_);
      journal_->push_back(name_);
    }
    closed.Notify();
    return ForwardingConn::Close();
  }
  base::Signal closed;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::shared_ptr<std::mutex> mu_;
};

class journalListener final : public cspapplicationruntime::HostListener {
 public:
  journalListener(std::string name, std::shared_ptr<std::vector<std::string>> journal,
                  std::shared_ptr<std::mutex> mu)
      : name_(std::move(name)), journal_(std::move(journal)), mu_(std::move(mu)) {}
  base::Result<std::unique_ptr<cspcarrier::Conn>> Accept(const base::Context&) override {
    return std::unexpected(base::Error::Fixed("not accepting"));
  }
  void Close() override {
    std::lock_guard lock(*mu_);
    journal_->push_back(name_);
  }
  bool IsClosedError(const base::Error&) const override { return true; }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::shared_ptr<std::mutex> mu_;
};

struct fixture {
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::vector<std::unique_ptr<cspcarrier::Conn>> peers;

  std::shared_ptr<journalConn> conn(std::string name) {
    auto [a, b] = testkit::ConnPair();
    peers.push_back(std::move(b));
    return std::make_shared<journalConn>(std::move(a), std::move(name), journal, mu);
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(*mu);
    return *journal;
  }
};

TEST(OwnedConnections, CloseClosesListenersThenConnectionsAndWaitsForEveryRun) {
  fixture f;
  ownedConnections owned;
  auto first = f.conn("conn1");
  auto second = f.conn("conn2");
  journalListener listener("listener", f.journal, f.mu);
  ASSERT_FALSE(owned.beginConnection(first));
  ASSERT_FALSE(owned.beginConnection(second));
  ASSERT_FALSE(owned.beginListener(&listener));

  // Each run blocks reading its connection until close ends it.
  std::vector<std::jthread> runs;
  base::Signal secondEnded;
  for (auto* c : {first.get(), second.get()}) {
    runs.emplace_back([&owned, c, &secondEnded, second = second.get()] {
      std::uint8_t b[1];
      (void)c->Read(b);
      // Seen before the run's count is released, so close cannot return first.
      if (c == second) secondEnded.Notify();
      owned.endConnection(c);
    });
  }
  owned.close();
  EXPECT_TRUE(secondEnded.Notified());
  auto order = f.closed();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "listener");
}

TEST(OwnedConnections, SecondCloseReturnsWhileTheFirstStillWaits) {
  fixture f;
  ownedConnections owned;
  auto c = f.conn("conn");
  ASSERT_FALSE(owned.beginConnection(c));
  std::jthread first([&] { owned.close(); });
  ASSERT_FALSE(c->closed.Wait(base::Context::Background()));
  owned.close();  // returns although the run is still counted
  owned.endConnection(c.get());
}

TEST(OwnedConnections, RegistrationAfterCloseClosesWhatIsOffered) {
  fixture f;
  ownedConnections owned;
  owned.close();
  auto c = f.conn("late");
  EXPECT_TRUE(base::Is(owned.beginConnection(c), ErrOwnedConnectionClosed));
  EXPECT_TRUE(c->closed.Notified());
  journalListener listener("late listener", f.journal, f.mu);
  EXPECT_TRUE(base::Is(owned.beginListener(&listener), ErrOwnedListenerClosed));
  EXPECT_EQ(f.closed(), (std::vector<std::string>{"late", "late listener"}));
}

TEST(OwnedConnections, RefusesNothingAndReleasesEachRunOnce) {
  ownedConnections owned;
  EXPECT_TRUE(base::Is(owned.beginConnection(nullptr), ErrOwnedConnectionRejected));
  EXPECT_TRUE(base::Is(owned.beginListener(nullptr), ErrOwnedListenerRejected));
  fixture f;
  auto c = f.conn("conn");
  ASSERT_FALSE(owned.beginConnection(c));
  EXPECT_TRUE(base::Is(owned.beginConnection(c), ErrOwnedConnectionRejected));
  owned.endConnection(c.get());
  owned.endConnection(c.get());  // a second end must not release another run
  auto other = f.conn("other");
  ASSERT_FALSE(owned.beginConnection(other));
  std::jthread run([&] {
    ASSERT_FALSE(other->closed.Wait(base::Context::Background()));
    owned.endConnection(other.get());
  });
  owned.close();  // waits for `other` although `c` ended twice
  EXPECT_TRUE(other->closed.Notified());
}

}  // namespace
}  // namespace cspcompanionrecords
