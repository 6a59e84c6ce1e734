#include "companion/cspapplication/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

ChannelKey Key(std::uint8_t n) {
  ChannelKey::Array a{};
  a[31] = n;
  a[0] = 0xC0;
  return ChannelKey(a);
}

AttachmentKey Attachment(std::uint8_t n) {
  AttachmentKey a{};
  a[0] = n;
  a[1] = 0xA7;
  return a;
}

base::Context Ended() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return ctx;
}

// A channel registered on a fresh ledger.
struct LedgerFixture {
  std::shared_ptr<ResourceLedger> ledger = NewResourceLedger();
  ChannelKey key = Key(1);
  LedgerFixture() { EXPECT_ERROR(ledger->RegisterBoundChannel(key, Attachment(1)), base::Error()); }
  std::shared_ptr<Reservation> Reserve(const ChannelKey& k) {
    return ASSERT_VALUE(ledger->ReserveOrdinary(base::Context::Background(), k));
  }
  std::shared_ptr<Reservation> Reserve() { return Reserve(key); }
};

TEST(ResourceLedgerTest, RegistrationHoldsOneReservation) {
  LedgerFixture f;
  ResourceSnapshot s = f.ledger->Snapshot(f.key);
  EXPECT_EQ(s.Channels, 1);
  EXPECT_EQ(s.Reservations, 1);
  EXPECT_EQ(s.ReservedBytes, 60234);
  EXPECT_EQ(s.AttachmentChannels, 1);
  EXPECT_EQ(s.ChannelReservations, 1);
  EXPECT_EQ(s.ChannelReservedBytes, 60234);
  EXPECT_EQ(f.ledger->Snapshot(Key(9)).ChannelReservations, 0);  // unknown: ledger totals only
  EXPECT_EQ(f.ledger->Snapshot(Key(9)).Reservations, 1);
}

TEST(ResourceLedgerTest, RegistrationQuotas) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> before;  // channel, attachment
    std::pair<std::uint8_t, std::uint8_t> next;
    base::Error want;
  };
  std::vector<std::pair<std::uint8_t, std::uint8_t>> sixteen, eight;
  for (std::uint8_t i = 1; i <= 16; ++i) sixteen.push_back({i, std::uint8_t(1 + (i - 1) / 2)});
  for (std::uint8_t i = 1; i <= 8; ++i) eight.push_back({i, i});
  const Case cases[] = {
      {"third channel of an attachment", {{1, 1}, {2, 1}}, {3, 1}, ErrAttachmentChannelQuota},
      {"ninth attachment", eight, {9, 9}, ErrSupervisorAttachmentQuota},
      {"seventeenth channel", sixteen, {17, 8}, ErrBoundChannelQuota},
      {"registered key again", {{1, 1}}, {1, 2}, ErrBoundChannelQuota},
      {"zero channel key", {}, {0, 1}, ErrBoundChannelRejected},
      {"second channel of an attachment", {{1, 1}}, {2, 1}, base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ledger = NewResourceLedger();
    for (auto [k, a] : c.before) ASSERT_FALSE(ledger->RegisterBoundChannel(Key(k), Attachment(a)));
    ChannelKey next = c.next.first == 0 ? ChannelKey() : Key(c.next.first);
    EXPECT_ERROR(ledger->RegisterBoundChannel(next, Attachment(c.next.second)), c.want);
  }
  auto ledger = NewResourceLedger();
  EXPECT_ERROR(ledger->RegisterBoundChannel(Key(1), AttachmentKey{}), ErrBoundChannelRejected);
}

TEST(ResourceLedgerTest, SeventeenthReservationWaitsForARelease) {
  LedgerFixture f;
  std::vector<std::shared_ptr<Reservation>> held;
  for (int i = 0; i < 16; ++i) held.push_back(f.Reserve());
  EXPECT_EQ(f.ledger->Snapshot(f.key).ChannelReservations, 17);
  // It waits: with an ended context it gives up with the context's error.
  EXPECT_RESULT_ERROR(f.ledger->ReserveOrdinary(Ended(), f.key), base::ErrCanceled);

  testkit::BlockingCall waiter(
      [&] { return f.ledger->ReserveOrdinary(base::Context::Background(), f.key).has_value(); });
  EXPECT_TRUE(waiter.Blocks());
  held.front()->Release();
  EXPECT_TRUE(waiter.Get());
  EXPECT_EQ(f.ledger->Snapshot(f.key).ChannelReservations, 17);
}

TEST(ResourceLedgerTest, InFlightLimitsAnswerBackpressureAtOnce) {
  LedgerFixture f;
  ChannelKey second = Key(2);
  ASSERT_FALSE(f.ledger->RegisterBoundChannel(second, Attachment(1)));
  std::vector<std::shared_ptr<ActiveRequest>> active;
  auto admit = [&](const ChannelKey& k, const std::string& id) {
    auto r = f.Reserve(k);
    Classification c = ASSERT_VALUE(r->Classify(id));
    if (c.Active) active.push_back(c.Active);
    // The reservation's answer is written: the request stays in flight.
    r->Release();
    return c.Disposition;
  };
  for (int i = 0; i < 16; ++i) ASSERT_EQ(admit(f.key, "a" + std::to_string(i)), DispositionNew);
  EXPECT_EQ(admit(f.key, "a16"), DispositionBackpressure);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(admit(second, "b" + std::to_string(i)), DispositionNew);
  EXPECT_EQ(f.ledger->Snapshot(second).AttachmentInFlight, 24);
  EXPECT_EQ(admit(second, "b8"), DispositionBackpressure);  // the 25th of the attachment
  ASSERT_FALSE(active.front()->Finish());
  EXPECT_EQ(admit(second, "b8"), DispositionNew);
}

TEST(ResourceLedgerTest, IdentifiersAreRetainedForTheLast256) {
  LedgerFixture f;
  auto r = f.Reserve();
  auto finish = [&](const std::string& id) {
    Classification c = ASSERT_VALUE(r->Classify(id));
    ASSERT_EQ(c.Disposition, DispositionNew);
    EXPECT_EQ(ASSERT_VALUE(r->Classify(id)).Disposition, DispositionActive);
    EXPECT_FALSE(c.Active->Finish());
  };
  finish("first");
  EXPECT_EQ(ASSERT_VALUE(r->Classify("first")).Disposition, DispositionRetained);
  for (int i = 0; i < 255; ++i) finish("n" + std::to_string(i));
  EXPECT_EQ(ASSERT_VALUE(r->Classify("first")).Disposition, DispositionRetained);
  finish("n255");
  EXPECT_EQ(f.ledger->Snapshot(f.key).ChannelRetained, 256);
  Classification again = ASSERT_VALUE(r->Classify("first"));
  EXPECT_EQ(again.Disposition, DispositionNew);
  EXPECT_RESULT_ERROR(r->Classify("bad id"), ErrClassificationRejected);
  r->Release();
  EXPECT_RESULT_ERROR(r->Classify("x"), ErrReleasedReservation);
}

TEST(ResourceLedgerTest, ReleasesCountOnce) {
  LedgerFixture f;
  auto r = f.Reserve();
  r->Release();
  r->Release();
  EXPECT_EQ(f.ledger->Snapshot(f.key).ChannelReservations, 1);
  auto lease = ASSERT_VALUE(f.ledger->AcquireControl(base::Context::Background(), f.key));
  EXPECT_TRUE(f.ledger->Snapshot(f.key).ChannelControlBusy);
  lease->Release();
  auto other = ASSERT_VALUE(f.ledger->AcquireControl(base::Context::Background(), f.key));
  lease->Release();  // the first lease's second release leaves the new one alone
  EXPECT_TRUE(f.ledger->Snapshot(f.key).ChannelControlBusy);
  other->Release();
  EXPECT_FALSE(f.ledger->Snapshot(f.key).ChannelControlBusy);
}

TEST(ResourceLedgerTest, ControlLeaseWaitsForTheHolder) {
  LedgerFixture f;
  auto held = ASSERT_VALUE(f.ledger->AcquireControl(base::Context::Background(), f.key));
  EXPECT_RESULT_ERROR(f.ledger->AcquireControl(Ended(), f.key), base::ErrCanceled);
  testkit::BlockingCall waiter(
      [&] { return f.ledger->AcquireControl(base::Context::Background(), f.key).has_value(); });
  EXPECT_TRUE(waiter.Blocks());
  held->Release();
  EXPECT_TRUE(waiter.Get());
}

TEST(ResourceLedgerTest, ClosedChannelIgnoresItsHandles) {
  LedgerFixture f;
  std::atomic<int> calls{0};
  ChannelKey k = Key(5);
  ASSERT_FALSE(
      f.ledger->RegisterBoundChannelWithFailure(k, Attachment(2), [&](base::Error) { ++calls; }));
  auto r = f.Reserve(k);
  Classification c = ASSERT_VALUE(r->Classify("x"));
  Classification finished = ASSERT_VALUE(r->Classify("y"));
  EXPECT_FALSE(finished.Active->Finish());
  EXPECT_ERROR(finished.Active->Finish(), ErrActiveRequestFinished);
  f.ledger->CloseChannel(k);
  r->Release();
  EXPECT_EQ(calls, 0);
  EXPECT_ERROR(c.Active->Finish(), ErrApplicationChannelClosed);
  EXPECT_RESULT_ERROR(f.ledger->ReserveOrdinary(base::Context::Background(), k),
                      ErrApplicationChannelClosed);
  EXPECT_RESULT_ERROR(f.ledger->AcquireControl(base::Context::Background(), k),
                      ErrApplicationChannelClosed);
  f.ledger->CloseChannel(Key(77));  // unknown: ignored
  EXPECT_EQ(f.ledger->Snapshot(f.key).Reservations, 1);
}

TEST(ResourceLedgerTest, ClosingOneOfTwoChannelsLeavesTheSums) {
  LedgerFixture f;
  ChannelKey second = Key(2);
  ASSERT_FALSE(f.ledger->RegisterBoundChannel(second, Attachment(1)));
  auto a = f.Reserve(f.key);
  auto b1 = f.Reserve(second);
  auto b2 = f.Reserve(second);
  Classification c = ASSERT_VALUE(b1->Classify("in-flight"));
  ASSERT_EQ(c.Disposition, DispositionNew);
  f.ledger->CloseChannel(f.key);
  ResourceSnapshot s = f.ledger->Snapshot(second);
  EXPECT_EQ(s.Channels, 1);
  EXPECT_EQ(s.AttachmentChannels, 1);
  EXPECT_EQ(s.Reservations, 3);
  EXPECT_EQ(s.AttachmentReserved, 3);
  EXPECT_EQ(s.InFlight, 1);
  EXPECT_EQ(s.AttachmentInFlight, 1);
}

TEST(ResourceLedgerTest, BrokenAccountingRemovesTheChannelAndReports) {
  LedgerFixture f;
  ChannelKey k = Key(3);
  std::vector<base::Error> reported;
  ASSERT_FALSE(f.ledger->RegisterBoundChannelWithFailure(
      k, Attachment(3), [&](base::Error err) { reported.push_back(err); }));
  // A lease the ledger never granted: releasing it finds control free.
  ControlLease stray(f.ledger, k);
  stray.Release();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_ERROR(reported[0], ErrAccountingInvariant);
  EXPECT_EQ(f.ledger->Snapshot(k).Channels, 1);  // only the fixture's channel is left
  EXPECT_RESULT_ERROR(f.ledger->ReserveOrdinary(base::Context::Background(), k),
                      ErrApplicationChannelClosed);
}

}  // namespace
}  // namespace cspapplication
