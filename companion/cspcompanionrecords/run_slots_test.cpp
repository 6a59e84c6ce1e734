// The run slots against real loopback connections from several addresses of
// 127.0.0.0/8, each standing for another host.
#include "companion/cspcompanionrecords/run_slots.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "companion/cspcarrier/tcp.h"
#include "testkit/dial_from.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

// The listener side of connections dialled from chosen addresses; the
// clients stay open as long as the scene.
class Peers {
 public:
  Peers()
      : listener_(ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()))) {}
  std::shared_ptr<cspcarrier::Conn> From(const std::string& source) {
    clients_.push_back(ASSERT_VALUE(testkit::DialFrom(source, listener_->Addr())));
    return ASSERT_VALUE(listener_->Accept(base::Context::Background()));
  }

 private:
  std::unique_ptr<cspcarrier::TCPListener> listener_;
  std::vector<std::unique_ptr<cspcarrier::Conn>> clients_;
};

TEST(RunSlots, OneAddressHoldsHalfTheSlotsUntilItAuthenticates) {
  Peers peers;
  runSlots slots(16);
  EXPECT_EQ(slots.addressShare(), 8);
  std::vector<std::shared_ptr<cspcarrier::Conn>> a;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    a.push_back(peers.From("127.0.0.2"));
    auto admitted = slots.admit(a.back());
    ASSERT_NE(admitted.id, 0u);
    EXPECT_EQ(admitted.evicted, nullptr);
    ids.push_back(admitted.id);
  }
  // The first has since sent its first complete message: the second is the
  // oldest still silent and makes room for the newcomer.
  slots.firstMessage(ids[0]);
  auto ninth = peers.From("127.0.0.2");
  auto admitted = slots.admit(ninth);
  ASSERT_NE(admitted.id, 0u);
  EXPECT_EQ(admitted.evicted, a[1]);
  slots.release(ids[1]);  // the evicted one's end gives nothing back twice

  // Another host takes the other half; with every slot held, a third host
  // is refused, while the first host's newcomers still replace its own.
  for (int i = 0; i < 8; ++i) ASSERT_NE(slots.admit(peers.From("127.0.0.3")).id, 0u);
  auto refused = slots.admit(peers.From("127.0.0.4"));
  EXPECT_EQ(refused.id, 0u);
  EXPECT_EQ(refused.evicted, nullptr);
  auto again = slots.admit(peers.From("127.0.0.2"));
  EXPECT_NE(again.id, 0u);
  EXPECT_EQ(again.evicted, a[2]);

  // An authenticated connection no longer counts against its host: the
  // host's next newcomer finds room in its share but no free slot.
  slots.authenticated(ids[3]);
  EXPECT_EQ(slots.admit(peers.From("127.0.0.2")).id, 0u);
  // A released slot serves the next host.
  slots.release(ids[4]);
  EXPECT_NE(slots.admit(peers.From("127.0.0.4")).id, 0u);
}

// A connection whose first message has arrived (a Join at its prompt, a
// Login in its handshake, a bootstrap mid-exchange) is never replaced, however
// many silent ones came after it: only silent ones make room, oldest first,
// and with none left the newcomer is refused though slots are free.
TEST(RunSlots, OnlyConnectionsStillSilentMakeRoomForANewcomer) {
  Peers peers;
  runSlots slots(8);
  std::vector<std::shared_ptr<cspcarrier::Conn>> a;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    a.push_back(peers.From("127.0.0.2"));
    ids.push_back(slots.admit(a.back()).id);
    ASSERT_NE(ids.back(), 0u);
  }
  // The two older ones have spoken; the newer two stay silent.
  slots.firstMessage(ids[0]);
  slots.firstMessage(ids[1]);
  auto fifth = peers.From("127.0.0.2");
  auto admitted = slots.admit(fifth);
  ASSERT_NE(admitted.id, 0u);
  EXPECT_EQ(admitted.evicted, a[2]);
  slots.firstMessage(admitted.id);
  auto sixth = slots.admit(peers.From("127.0.0.2"));
  ASSERT_NE(sixth.id, 0u);
  EXPECT_EQ(sixth.evicted, a[3]);
  slots.firstMessage(sixth.id);
  // Every connection of the address has spoken: the next is refused, the
  // others stay, and another address still finds its free slots.
  auto refused = slots.admit(peers.From("127.0.0.2"));
  EXPECT_EQ(refused.id, 0u);
  EXPECT_EQ(refused.evicted, nullptr);
  EXPECT_NE(slots.admit(peers.From("127.0.0.3")).id, 0u);
  // Authenticated, one leaves the address's share: room for one more.
  slots.authenticated(ids[0]);
  EXPECT_NE(slots.admit(peers.From("127.0.0.2")).id, 0u);
}

TEST(RunSlots, ASingleSlotIsTheShareOfEveryAddress) {
  Peers peers;
  runSlots slots(1);
  EXPECT_EQ(slots.addressShare(), 1);
  auto first = peers.From("127.0.0.2");
  auto one = slots.admit(first);
  ASSERT_NE(one.id, 0u);
  EXPECT_EQ(slots.admit(peers.From("127.0.0.3")).id, 0u);
  auto two = slots.admit(peers.From("127.0.0.2"));
  EXPECT_NE(two.id, 0u);
  EXPECT_EQ(two.evicted, first);
  // Once the holder is authenticated nobody replaces it, and its release
  // frees the slot.
  slots.authenticated(two.id);
  EXPECT_EQ(slots.admit(peers.From("127.0.0.2")).id, 0u);
  slots.release(two.id);
  EXPECT_NE(slots.admit(peers.From("127.0.0.3")).id, 0u);
}

}  // namespace
}  // namespace cspcompanionrecords
