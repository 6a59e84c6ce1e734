// The channel lifecycle registry: the quota table, reservations, the rekey
// with its drain window, closes and the readers.
#include "companion/attachsupervisor/channel_lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using testing_util::Filled;
using testing_util::SampleBoot;
using S = ChannelState;

base::WallTime Ms(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

AttachmentID Attachment(int n) {
  return AttachmentID(Filled<32>(static_cast<std::uint8_t>(0xA0 + n)));
}
ChannelSlotID Slot(int n) { return ChannelSlotID(Filled<32>(static_cast<std::uint8_t>(0x10 + n))); }

struct Lifecycle {
  // A new "ABSENT" channel of attachment `a`, each with its own identifier.
  std::shared_ptr<Channel> NewChannel(int a, Route route = Route::kDirectCompanion) {
    ChannelID::Array id{};
    id[0] = static_cast<std::uint8_t>(++next_);
    id[1] = static_cast<std::uint8_t>(next_ >> 8);
    id[15] = 0xCC;
    return std::make_shared<Channel>(ChannelID(id), Attachment(a), SampleBoot(), route,
                                     ChannelBinding{});
  }

  // Reserves a channel of `a` in its own slot and advances it to `state`
  // (CONNECTING, HANDSHAKING or BOUND); the first refusal is returned.
  base::Error Add(int a, S state, std::shared_ptr<Channel>* out = nullptr) {
    auto c = NewChannel(a);
    if (out) *out = c;
    if (auto err = reg_.Reserve(c, Slot(slots_++), 1)) return err;
    if (state == S::kConnecting) return base::Error();
    if (auto err = reg_.Advance(c->ID, S::kHandshaking)) return err;
    if (state == S::kHandshaking) return base::Error();
    return reg_.Advance(c->ID, S::kBound);
  }

  // A bound channel `p` of attachment 0 in Slot(0) at generation 1, and its
  // replacement `r` brought to HANDSHAKING.
  void PendingRekey(std::shared_ptr<Channel>& p, std::shared_ptr<Channel>& r) {
    p = NewChannel(0);
    ASSERT_FALSE(reg_.Reserve(p, Slot(0), 1));
    ASSERT_FALSE(reg_.Advance(p->ID, S::kHandshaking));
    ASSERT_FALSE(reg_.Advance(p->ID, S::kBound));
    r = NewChannel(0);
    ASSERT_FALSE(reg_.BeginRekey(p->ID, r, Slot(0), 2));
    ASSERT_FALSE(reg_.Advance(r->ID, S::kHandshaking));
  }

  ChannelLifecycleRegistry reg_;
  int next_ = 0;
  int slots_ = 1;
};

class LifecycleTest : public ::testing::Test, public Lifecycle {};

// Each row adds channels one at a time, within every other limit, until the
// registry refuses one: the refusal comes at exactly `limit` additions, with
// its text.
TEST_F(LifecycleTest, QuotaTable) {
  struct Row {
    const char* name;
    int limit;
    std::function<base::Error(Lifecycle&, int)> add;
    base::Error want;
  };
  // Two usable then two pending channels per attachment: 4 live without
  // reaching the pending or usable limit.
  auto mixed = [](Lifecycle& t, int a, int i) {
    return t.Add(a, i < 2 ? S::kBound : S::kConnecting);
  };
  const Row rows[] = {
      {"live per attachment", 4, [&](Lifecycle& t, int i) { return mixed(t, 0, i); },
       ErrChannelLiveQuota},
      {"attachments holding channels", 8,
       [](Lifecycle& t, int i) { return t.Add(i, S::kConnecting); }, ErrChannelLiveQuota},
      {"live in the registry", 32, [&](Lifecycle& t, int i) { return mixed(t, i / 4 % 8, i % 4); },
       ErrChannelLiveQuota},
      {"pending per attachment", 2, [](Lifecycle& t, int) { return t.Add(0, S::kHandshaking); },
       ErrChannelPendingQuota},
      {"pending in the registry", 16,
       [](Lifecycle& t, int i) { return t.Add(i < 16 ? i / 2 : 0, S::kConnecting); },
       ErrChannelPendingQuota},
      {"usable per attachment", 2, [](Lifecycle& t, int) { return t.Add(0, S::kBound); },
       ErrChannelUsableQuota},
      {"usable in the registry", 16,
       [](Lifecycle& t, int i) { return t.Add(i < 16 ? i / 2 : 0, S::kBound); },
       ErrChannelUsableQuota},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lifecycle t;
    base::Error err;
    int added = 0;
    while (!(err = row.add(t, added)) && added < 64) ++added;
    EXPECT_EQ(added, row.limit);
    EXPECT_ERROR(err, row.want);
  }
}

TEST_F(LifecycleTest, QuotaRefusalsChangeNothing) {
  // A usable refusal leaves the channel HANDSHAKING; one usable fewer and it binds.
  std::shared_ptr<Channel> third;
  ASSERT_FALSE(Add(0, S::kBound));
  ASSERT_FALSE(Add(0, S::kBound));
  EXPECT_ERROR(Add(0, S::kBound, &third), ErrChannelUsableQuota);
  EXPECT_EQ(third->State(), S::kHandshaking);
  const auto before = reg_.Snapshot(Attachment(0));
  EXPECT_EQ(before, (ChannelLifecycleSnapshot{3, 1, 2, 1, 3, 1, 2, 0}));

  // With 8 attachments holding channels, one of them may still add.
  for (int a = 1; a < 8; ++a) ASSERT_FALSE(Add(a, S::kConnecting));
  EXPECT_ERROR(Add(8, S::kConnecting), ErrChannelLiveQuota);
  EXPECT_FALSE(Add(7, S::kConnecting));
  EXPECT_EQ(reg_.Snapshot(Attachment(8)).Attachments, 8);
}

TEST_F(LifecycleTest, FullRegistryRefusesRekeysEvenWithClosedEntries) {
  std::vector<std::shared_ptr<Channel>> all(32);
  for (int i = 0; i < 32; ++i)
    ASSERT_FALSE(Add(i / 4, i % 4 < 2 ? S::kBound : S::kConnecting, &all[i]));
  // Attachment 1: all[4], all[5] bound, all[6], all[7] connecting. all[6]
  // closed through the attachment's own registry is still filed and live.
  ASSERT_FALSE(all[6]->transition(S::kClosed));
  const ChannelSlotID slot = reg_.Binding(all[5]->ID)->Slot;
  EXPECT_ERROR(reg_.BeginRekey(all[5]->ID, NewChannel(1), slot, 2), ErrChannelLiveQuota);
  EXPECT_ERROR(Add(1, S::kConnecting), ErrChannelLiveQuota);
  EXPECT_EQ(reg_.Snapshot(Attachment(1)).Live, 32);
  reg_.Close(all[6]->ID);
  EXPECT_FALSE(reg_.BeginRekey(all[5]->ID, NewChannel(1), slot, 2));
}

TEST_F(LifecycleTest, ReservationRefusals) {
  auto c = NewChannel(0);
  EXPECT_ERROR(reg_.Reserve(nullptr, Slot(0), 1), ErrChannelReservation);
  EXPECT_ERROR(reg_.Reserve(c, Slot(0), 0), ErrChannelReservation);
  EXPECT_ERROR(reg_.Reserve(c, ChannelSlotID(), 1), ErrChannelReservation);
  ASSERT_FALSE(reg_.Reserve(c, Slot(0), 1));
  EXPECT_ERROR(reg_.Reserve(c, Slot(1), 1), ErrChannelSlotUnavailable);
  // The slot stays taken in every filed state, also CLOSED.
  ASSERT_FALSE(c->transition(S::kClosed));
  EXPECT_ERROR(reg_.Reserve(NewChannel(0), Slot(0), 1), ErrChannelSlotUnavailable);
  // Another attachment's slot of the same value is its own.
  EXPECT_FALSE(reg_.Reserve(NewChannel(1), Slot(0), 1));
  auto handshaking = NewChannel(2);
  ASSERT_FALSE(handshaking->transition(S::kConnecting));
  EXPECT_ERROR(reg_.Reserve(handshaking, Slot(2), 1), ErrChannelSlotUnavailable);
}

TEST_F(LifecycleTest, AdvanceRefusals) {
  std::shared_ptr<Channel> c;
  ASSERT_FALSE(Add(0, S::kConnecting, &c));
  EXPECT_ERROR(reg_.Advance(ChannelID(), S::kHandshaking), ErrChannelLifecycleTransition);
  EXPECT_ERROR(reg_.Advance(NewChannel(0)->ID, S::kHandshaking), ErrChannelLifecycleTransition);
  EXPECT_ERROR(reg_.Advance(c->ID, S::kDraining), ErrChannelLifecycleTransition);
  EXPECT_ERROR(reg_.Advance(c->ID, S::kClosed), ErrChannelLifecycleTransition);
  EXPECT_ERROR(reg_.Advance(c->ID, S::kBound), ErrChannelStateTransition);
  EXPECT_EQ(c->State(), S::kConnecting);
  ASSERT_FALSE(reg_.Advance(c->ID, S::kHandshaking));
  ASSERT_FALSE(reg_.Advance(c->ID, S::kBound));
  ASSERT_FALSE(reg_.Advance(c->ID, S::kDegraded));
  EXPECT_TRUE(reg_.Binding(c->ID));
  EXPECT_FALSE(reg_.Advance(c->ID, S::kBound));
}

// Only HANDSHAKING to BOUND meets the usable quota; a change the channel's
// table refuses is refused as such, also while the attachment's usable
// channels are at their limit.
TEST_F(LifecycleTest, AdvanceOutsideTheTableIsATransitionRefusalAtTheUsableLimit) {
  ASSERT_FALSE(Add(0, S::kBound));
  ASSERT_FALSE(Add(0, S::kBound));
  std::shared_ptr<Channel> connecting, handshaking;
  ASSERT_FALSE(Add(0, S::kConnecting, &connecting));
  ASSERT_FALSE(Add(0, S::kHandshaking, &handshaking));
  EXPECT_ERROR(reg_.Advance(connecting->ID, S::kBound), ErrChannelStateTransition);
  EXPECT_ERROR(reg_.Advance(connecting->ID, S::kDegraded), ErrChannelStateTransition);
  EXPECT_ERROR(reg_.Advance(handshaking->ID, S::kDegraded), ErrChannelStateTransition);
  EXPECT_ERROR(reg_.Advance(handshaking->ID, S::kBound), ErrChannelUsableQuota);
  EXPECT_EQ(connecting->State(), S::kConnecting);
  EXPECT_EQ(handshaking->State(), S::kHandshaking);
}

TEST_F(LifecycleTest, RekeyDrainsThePredecessorForFiveSeconds) {
  std::shared_ptr<Channel> p, r;
  PendingRekey(p, r);
  // A second usable channel of the attachment: the commit still succeeds.
  ASSERT_FALSE(Add(0, S::kBound));
  EXPECT_EQ(reg_.Snapshot(Attachment(0)).AttachmentUsable, 2);
  EXPECT_FALSE(reg_.CurrentSlot(Attachment(0), Slot(0)));
  EXPECT_EQ(ASSERT_VALUE(reg_.PendingRekeyPredecessor(r->ID)), p->ID);

  const base::WallTime t = Ms(1750000000000);
  EXPECT_EQ(ASSERT_VALUE(reg_.CommitRekeyWithPredecessor(r->ID, t)), p->ID);
  EXPECT_EQ(r->State(), S::kBound);
  EXPECT_EQ(p->State(), S::kDraining);
  EXPECT_EQ(reg_.Binding(r->ID)->Generation, 2u);
  EXPECT_EQ(reg_.Snapshot(Attachment(0)).AttachmentUsable, 2);
  EXPECT_EQ(reg_.Snapshot(Attachment(0)).Draining, 1);
  EXPECT_FALSE(reg_.CurrentSlot(Attachment(0), Slot(0)));
  EXPECT_ERROR(reg_.Reserve(NewChannel(0), Slot(0), 3), ErrChannelSlotUnavailable);
  EXPECT_ERROR(reg_.BeginRekey(r->ID, NewChannel(0), Slot(0), 3), ErrRekeyPendingOrDraining);

  EXPECT_TRUE(reg_.DrainingExpired(Ms(1750000004999)).empty());
  EXPECT_TRUE(reg_.ExpireDraining(Ms(1750000004999)).empty());
  EXPECT_EQ(reg_.DrainingExpired(Ms(1750000005000)), std::vector<ChannelID>{p->ID});
  EXPECT_EQ(p->State(), S::kDraining);
  EXPECT_EQ(reg_.ExpireDraining(Ms(1750000005000)), std::vector<std::shared_ptr<Channel>>{p});
  EXPECT_EQ(p->State(), S::kClosed);
  EXPECT_FALSE(reg_.Get(p->ID));

  auto current = reg_.CurrentSlot(Attachment(0), Slot(0));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ID, r->ID);
  EXPECT_EQ(current->Generation, 2u);
  EXPECT_EQ(current->State, S::kBound);
}

TEST_F(LifecycleTest, ZeroTimesOfTheTwoExpiryForms) {
  std::shared_ptr<Channel> p, r;
  PendingRekey(p, r);
  EXPECT_ERROR(reg_.CommitRekey(r->ID, base::WallTime()), ErrRekeyCommit);
  ASSERT_FALSE(reg_.CommitRekey(r->ID, Ms(1750000000000)));

  // The zero time given for every attachment looks at nothing.
  EXPECT_TRUE(reg_.DrainingExpired(base::WallTime()).empty());
  EXPECT_TRUE(reg_.ExpireDraining(base::WallTime()).empty());
  EXPECT_EQ(p->State(), S::kDraining);

  // An attachment without a time of its own has run out at once; another
  // attachment's time does not reach it.
  auto clock = [](const AttachmentID& a) {
    return a == Attachment(0) ? base::WallTime() : Ms(1750000000001);
  };
  EXPECT_EQ(reg_.drainingExpired(clock), std::vector<ChannelID>{p->ID});
  EXPECT_TRUE(reg_.drainingExpired([](const AttachmentID&) { return Ms(1750000000001); }).empty());
  EXPECT_EQ(reg_.expireDraining(clock), std::vector<std::shared_ptr<Channel>>{p});
  EXPECT_EQ(p->State(), S::kClosed);
  EXPECT_EQ(reg_.Snapshot(Attachment(0)), (ChannelLifecycleSnapshot{1, 0, 1, 1, 1, 0, 1, 0}));
}

TEST_F(LifecycleTest, RekeyRefusals) {
  std::shared_ptr<Channel> p;
  ASSERT_FALSE(Add(0, S::kBound, &p));
  const ChannelSlotID slot = reg_.Binding(p->ID)->Slot;
  auto r = NewChannel(0);
  EXPECT_ERROR(reg_.BeginRekey(p->ID, nullptr, slot, 2), ErrRekeyReservation);
  EXPECT_ERROR(reg_.BeginRekey(ChannelID(), r, slot, 2), ErrRekeyReservation);
  EXPECT_ERROR(reg_.BeginRekey(p->ID, r, ChannelSlotID(), 2), ErrRekeyReservation);
  for (std::uint64_t g : {1u, 3u})
    EXPECT_ERROR(reg_.BeginRekey(p->ID, r, slot, g), ErrRekeyPredecessorRejected);
  EXPECT_ERROR(reg_.BeginRekey(p->ID, r, Slot(40), 2), ErrRekeyPredecessorRejected);
  EXPECT_ERROR(reg_.BeginRekey(p->ID, NewChannel(1), slot, 2), ErrRekeyPredecessorRejected);
  EXPECT_ERROR(reg_.BeginRekey(p->ID, p, slot, 2), ErrRekeyPredecessorRejected);
  EXPECT_EQ(r->State(), S::kAbsent);

  ASSERT_FALSE(reg_.BeginRekey(p->ID, r, slot, 2));
  EXPECT_ERROR(reg_.BeginRekey(p->ID, NewChannel(0), slot, 2), ErrRekeyPendingOrDraining);
  EXPECT_RESULT_ERROR(reg_.PendingRekeyPredecessor(r->ID), ErrRekeyReplacementUnavailable);
  EXPECT_ERROR(reg_.CommitRekey(r->ID, Ms(1)), ErrRekeyReplacementRejected);
  EXPECT_RESULT_ERROR(reg_.PendingRekeyPredecessor(ChannelID()), ErrRekeyLookup);
  EXPECT_RESULT_ERROR(reg_.PendingRekeyPredecessor(p->ID), ErrRekeyReplacementUnavailable);
}

// The last generation has no successor: generation 0 would read as unset.
// A commit time whose drain deadline leaves the range moves nothing.
TEST_F(LifecycleTest, GenerationAndDeadlineAtTheEndOfTheirRange) {
  auto p = NewChannel(0);
  ASSERT_FALSE(reg_.Reserve(p, Slot(0), UINT64_MAX));
  ASSERT_FALSE(reg_.Advance(p->ID, S::kHandshaking));
  ASSERT_FALSE(reg_.Advance(p->ID, S::kBound));
  EXPECT_ERROR(reg_.BeginRekey(p->ID, NewChannel(0), Slot(0), 0), ErrRekeyPredecessorRejected);

  Lifecycle t;
  std::shared_ptr<Channel> q, r;
  t.PendingRekey(q, r);
  EXPECT_ERROR(t.reg_.CommitRekey(r->ID, Ms(INT64_MAX)), ErrRekeyCommit);
  EXPECT_EQ(r->State(), S::kHandshaking);
  EXPECT_EQ(q->State(), S::kBound);
}

TEST_F(LifecycleTest, DuplicateReplacementIsRefused) {
  std::shared_ptr<Channel> p, other;
  ASSERT_FALSE(Add(0, S::kBound, &p));
  ASSERT_FALSE(Add(0, S::kConnecting, &other));
  // The same identifier as a filed channel, on a fresh object.
  auto twin = std::make_shared<Channel>(other->ID, Attachment(0), SampleBoot(),
                                        Route::kDirectCompanion, ChannelBinding{});
  EXPECT_ERROR(reg_.BeginRekey(p->ID, twin, reg_.Binding(p->ID)->Slot, 2), ErrDuplicateReplacement);
}

TEST_F(LifecycleTest, CommitAfterThePredecessorClosed) {
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "closed and removed" : "closed through its attachment");
    Lifecycle t;
    std::shared_ptr<Channel> p, r;
    t.PendingRekey(p, r);
    if (removed)
      t.reg_.Close(p->ID);
    else
      ASSERT_FALSE(p->transition(S::kClosed));
    EXPECT_RESULT_ERROR(t.reg_.PendingRekeyPredecessor(r->ID), ErrRekeyPredecessorUnavailable);
    EXPECT_ERROR(t.reg_.CommitRekey(r->ID, Ms(1)), ErrRekeyPredecessorUnavailable);
    EXPECT_EQ(r->State(), S::kHandshaking);
  }
}

TEST_F(LifecycleTest, ClosesAndInventory) {
  std::shared_ptr<Channel> a0, a0pending, a1mobile, a2;
  ASSERT_FALSE(Add(0, S::kBound, &a0));
  auto mobile = NewChannel(1, Route::kViaMobile);
  ASSERT_FALSE(reg_.Reserve(mobile, Slot(30), 7));
  ASSERT_FALSE(reg_.Advance(mobile->ID, S::kHandshaking));
  ASSERT_FALSE(reg_.Advance(mobile->ID, S::kBound));
  ASSERT_FALSE(Add(2, S::kBound, &a2));
  ASSERT_FALSE(reg_.Advance(a2->ID, S::kDegraded));

  auto inv = reg_.mobileDetachInventory();
  EXPECT_FALSE(inv.pending);
  ASSERT_EQ(inv.attachments.size(), 3u);
  EXPECT_EQ(inv.attachments[Attachment(0)].direct,
            (std::vector<MobileDetachFinalizationTarget>{
                {Attachment(0), SampleBoot(), reg_.Binding(a0->ID)->Slot, 1}}));
  EXPECT_FALSE(inv.attachments[Attachment(0)].viaMobile);
  EXPECT_TRUE(inv.attachments[Attachment(1)].viaMobile);
  EXPECT_TRUE(inv.attachments[Attachment(1)].direct.empty());
  EXPECT_EQ(inv.attachments[Attachment(2)].direct.size(), 1u);

  ASSERT_FALSE(Add(0, S::kHandshaking, &a0pending));
  EXPECT_TRUE(reg_.mobileDetachInventory().pending);

  reg_.CloseAttachment(Attachment(0));
  EXPECT_EQ(a0->State(), S::kClosed);
  EXPECT_EQ(a0pending->State(), S::kClosed);
  EXPECT_EQ(reg_.Snapshot(Attachment(0)).Live, 2);
  reg_.Close(NewChannel(1)->ID);  // not filed: nothing
  EXPECT_EQ(reg_.Snapshot(Attachment(0)).Live, 2);
  reg_.CloseAll();
  EXPECT_EQ(mobile->State(), S::kClosed);
  EXPECT_EQ(reg_.Snapshot(Attachment(0)), ChannelLifecycleSnapshot{});
  EXPECT_TRUE(reg_.mobileDetachInventory().attachments.empty());
}

TEST(ChannelRegistryTest, CloseAllOfClosedChannelsEmptiesIt) {
  ChannelRegistry registry;
  auto c = std::make_shared<Channel>(ChannelID(Filled<16>(1)), Attachment(0), SampleBoot(),
                                     Route::kDirectCompanion, ChannelBinding{});
  for (S s : {S::kConnecting, S::kHandshaking, S::kBound}) ASSERT_FALSE(c->transition(s));
  ASSERT_FALSE(registry.Add(c));
  ASSERT_FALSE(c->transition(S::kClosed));
  registry.CloseAll();
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_EQ(c->State(), S::kClosed);
}

}  // namespace
}  // namespace attachsupervisor
