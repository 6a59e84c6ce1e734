#include "companion/cspendpointapi/challenge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/scripted_random.h"
#include "companion/cspendpointapi/challenge_testing.h"
#include "testkit/error_assert.h"

namespace cspendpointapi {
namespace {

using namespace testing_util;

class ChallengeTest : public ::testing::Test {
 protected:
  std::string issue(std::uint64_t sequence = 1, const Binding& b = ChannelBinding(),
                    base::WallTime now = T()) {
    auto token = registry->Issue(b, kVersion, kCatalogDigest, kEpoch, sequence, now);
    EXPECT_TRUE(token) << token.error();
    return token ? *token : std::string();
  }
  // Issued, prepared and delivered.
  std::string delivered(std::uint64_t sequence = 1, const Binding& b = ChannelBinding(),
                        base::WallTime now = T()) {
    std::string token = issue(sequence, b, now);
    auto d = registry->Prepare(b, token, now);
    EXPECT_TRUE(d) << d.error();
    if (d) {
      EXPECT_FALSE((*d)->Commit());
    }
    return token;
  }
  base::Error commitOp(const std::string& token, std::uint64_t sequence = 1,
                       const Digest32& operation = kOperation, base::WallTime now = T(),
                       Check commit = ok, const Binding& b = ChannelBinding()) {
    return registry->CommitOperation(
        b, token, kVersion, kCatalogDigest, kEpoch, sequence, kReceiptKey, operation, now,
        [now] { return now; }, commit);
  }
  base::Error finalize(const std::string& token, base::WallTime now = T(), Check f = ok) {
    return registry->FinalizeOperation(ChannelBinding(), token, kReceiptKey, kOperation, now, f);
  }

  std::shared_ptr<ChallengeRegistry> registry = NewChallengeRegistry();
};

TEST_F(ChallengeTest, TokenForm) {
  std::string token = issue();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(validToken(token));
  const Binding b = ChannelBinding();
  for (std::string bad :
       {token.substr(0, 42), token + "A", std::string(42, '+') + "A", std::string(43, '=')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(validToken(bad));
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(registry->Prepare(b, bad, T())), ErrDeliveryRejected));
    EXPECT_TRUE(testkit::IsError(registry->Consume(b, bad, kVersion, kCatalogDigest, T()),
                                 ErrConfirmationRejected));
    EXPECT_TRUE(testkit::IsError(commitOp(bad), ErrConfirmationRejected));
    EXPECT_TRUE(testkit::IsError(finalize(bad), ErrChallengeExpired));
  }
}

TEST_F(ChallengeTest, Collision) {
  base::ScriptedRandom same;
  std::vector<std::uint8_t> bytes(32, 0x42);
  same.Push(bytes);
  same.Push(bytes);
  auto r = NewChallengeRegistry(same);
  auto first = r->Issue(ChannelBinding(), kVersion, kCatalogDigest, kEpoch, 1, T());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(r->Issue(ChannelBinding(), kVersion, kCatalogDigest, kEpoch, 2, T())),
      ErrChallengeCollision));
}

TEST_F(ChallengeTest, BindingRules) {
  std::string token = delivered();
  struct row {
    const char* name;
    std::function<void(Binding&)> change;
  };
  const std::vector<row> invalid = {
      {"grant version 0", [](Binding& b) { b.GrantVersion = 0; }},
      {"grant version 2^53", [](Binding& b) { b.GrantVersion = kMaxSafeInteger + 1; }},
      {"channel generation 0", [](Binding& b) { b.ChannelGeneration = 0; }},
      {"channel generation 2^53", [](Binding& b) { b.ChannelGeneration = kMaxSafeInteger + 1; }},
      {"attachment", [](Binding& b) { b.AttachmentID.fill(0); }},
      {"boot", [](Binding& b) { b.BootGeneration.fill(0); }},
      {"grant hash", [](Binding& b) { b.EffectiveGrantHash.fill(0); }},
      {"slot", [](Binding& b) { b.ChannelSlotID.fill(0); }},
  };
  for (const row& r : invalid) {
    SCOPED_TRACE(r.name);
    Binding b = ChannelBinding();
    r.change(b);
    EXPECT_FALSE(validateBinding(b));
    EXPECT_TRUE(testkit::IsError(
        testkit::ErrorOf(registry->Issue(b, kVersion, kCatalogDigest, kEpoch, 2, T())),
        ErrChallengeRequest));
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(registry->Prepare(b, token, T())), ErrDeliveryRejected));
    EXPECT_TRUE(testkit::IsError(registry->Consume(b, token, kVersion, kCatalogDigest, T()),
                                 ErrConfirmationRejected));
    EXPECT_TRUE(
        testkit::IsError(commitOp(token, 1, kOperation, T(), ok, b), ErrConfirmationRejected));
    EXPECT_TRUE(
        testkit::IsError(registry->FinalizeOperation(b, token, kReceiptKey, kOperation, T(), ok),
                         ErrChallengeExpired));
  }
  Binding most = ChannelBinding();
  most.GrantVersion = kMaxSafeInteger;
  most.ChannelGeneration = kMaxSafeInteger;
  EXPECT_TRUE(validateBinding(most));
  // Another grant hash is the same channel key but not the same binding.
  Binding other = ChannelBinding();
  other.EffectiveGrantHash.fill(0xA6);
  EXPECT_TRUE(
      testkit::IsError(commitOp(token, 1, kOperation, T(), ok, other), ErrConfirmationRejected));
  EXPECT_FALSE(commitOp(token));
}

TEST_F(ChallengeTest, IssueInputs) {
  const Binding b = ChannelBinding();
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->Issue(b, kMaxSafeInteger + 1, kCatalogDigest, kEpoch, 1, T())),
      ErrChallengeRequest));
  EXPECT_TRUE(registry->Issue(b, kMaxSafeInteger, kCatalogDigest, kEpoch, kMaxSafeInteger, T()));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->Issue(b, 0, Digest32{}, kEpoch, 1, T())),
                               ErrChallengeRequest));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(registry->Issue(b, 0, kCatalogDigest, Digest32{}, 1, T())),
                       ErrChallengeRequest));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(registry->Issue(b, 0, kCatalogDigest, kEpoch, 0, T())),
                       ErrChallengeRequest));
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->Issue(b, 0, kCatalogDigest, kEpoch, kMaxSafeInteger + 1, T())),
      ErrChallengeRequest));
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->Issue(b, 0, kCatalogDigest, kEpoch, 1, base::WallTime{})),
      ErrChallengeRequest));
}

TEST_F(ChallengeTest, Capacity) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(delivered(i + 1));
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->Issue(ChannelBinding(), kVersion, kCatalogDigest, kEpoch, 9, T())),
      ErrChallengeCapacity));
  // Another channel has its own count.
  EXPECT_TRUE(registry->Issue(ChannelBinding(9), kVersion, kCatalogDigest, kEpoch, 9, T()));
  // Once one is consumed, one more can be issued.
  ASSERT_FALSE(commitOp(tokens[0], 1));
  EXPECT_TRUE(registry->Issue(ChannelBinding(), kVersion, kCatalogDigest, kEpoch, 9, T()));

  // 64 consumed challenges block the channel as well.
  auto r = NewChallengeRegistry();
  const Binding b = ChannelBinding(7);
  for (std::uint64_t seq = 1; seq <= 64; ++seq) {
    auto token = r->Issue(b, kVersion, kCatalogDigest, kEpoch, seq, T());
    ASSERT_TRUE(token) << token.error();
    auto d = r->Prepare(b, *token, T());
    ASSERT_TRUE(d) << d.error();
    ASSERT_FALSE((*d)->Commit());
    ASSERT_FALSE(r->CommitOperation(
        b, *token, kVersion, kCatalogDigest, kEpoch, seq, kReceiptKey, kOperation, T(),
        [] { return T(); }, ok));
  }
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(r->Issue(b, kVersion, kCatalogDigest, kEpoch, 65, T())),
                       ErrChallengeCapacity));
}

TEST_F(ChallengeTest, LifetimeEndsAtExactlyThreeHundredSeconds) {
  // Eight tokens at T fill the channel; at T + 300 s they are gone.
  std::vector<std::string> tokens;
  for (int i = 0; i < 7; ++i) tokens.push_back(issue(i + 1));
  std::string consumed = delivered(8);
  ASSERT_FALSE(commitOp(consumed, 8));
  const base::WallTime end = T(300), before = At(kT + 299999);
  const Binding b = ChannelBinding();

  EXPECT_TRUE(registry->Prepare(b, tokens[0], before));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->Prepare(b, tokens[1], end)),
                               ErrDeliveryUnavailable));

  auto fresh = NewChallengeRegistry();
  auto token = fresh->Issue(b, kVersion, kCatalogDigest, kEpoch, 1, T());
  ASSERT_TRUE(token);
  auto d = fresh->Prepare(b, *token, T());
  ASSERT_TRUE(d);
  ASSERT_FALSE((*d)->Commit());
  EXPECT_TRUE(testkit::IsError(fresh->Consume(b, *token, kVersion, kCatalogDigest, end),
                               ErrConfirmationRejected));
  EXPECT_TRUE(testkit::IsError(fresh->CommitOperation(
                                   b, *token, kVersion, kCatalogDigest, kEpoch, 1, kReceiptKey,
                                   kOperation, end, [&] { return end; }, ok),
                               ErrConfirmationRejected));
  EXPECT_TRUE(testkit::IsError(finalize(consumed, end), ErrChallengeExpired));

  // Issue prunes too: the channel is free again.
  for (int i = 0; i < 8; ++i) {
    auto t = registry->Issue(b, kVersion, kCatalogDigest, kEpoch, 10 + i, end);
    ASSERT_TRUE(t) << i << " " << t.error();
  }
}

TEST(ChallengeLifetime, EachOperationAloneSeesTheEndAtThreeHundredSeconds) {
  // One registry per call, so no other operation has pruned the challenge
  // first: each must find it 1 ms before T + 300 s and not at T + 300 s.
  const Binding b = ChannelBinding();
  enum class stage { kIssued, kDelivered, kConsumed };
  auto setUp = [&](stage s, std::string& token) {
    auto r = NewChallengeRegistry();
    auto t = r->Issue(b, kVersion, kCatalogDigest, kEpoch, 1, T());
    EXPECT_TRUE(t) << t.error();
    token = t ? *t : std::string();
    if (s == stage::kIssued) return r;
    auto d = r->Prepare(b, token, T());
    EXPECT_TRUE(d && !(*d)->Commit());
    if (s == stage::kConsumed) {
      EXPECT_FALSE(r->CommitOperation(
          b, token, kVersion, kCatalogDigest, kEpoch, 1, kReceiptKey, kOperation, T(),
          [] { return T(); }, ok));
    }
    return r;
  };
  struct row {
    const char* name;
    stage from;
    // Whether the operation at `now` still found the challenge.
    std::function<bool(ChallengeRegistry&, const std::string&, base::WallTime)> found;
  };
  const std::vector<row> rows = {
      {"Issue", stage::kIssued,
       [&](ChallengeRegistry& r, const std::string&, base::WallTime now) {
         // Seven more at T fill the channel: while they still count, a ninth
         // is refused for capacity; once pruned, it is issued.
         for (std::uint64_t seq = 2; seq <= 8; ++seq)
           EXPECT_TRUE(r.Issue(b, kVersion, kCatalogDigest, kEpoch, seq, T()));
         auto ninth = r.Issue(b, kVersion, kCatalogDigest, kEpoch, 9, now);
         return !ninth && base::Is(ninth.error(), ErrChallengeCapacity);
       }},
      {"PrepareChecked", stage::kIssued,
       [&](ChallengeRegistry& r, const std::string& token, base::WallTime now) {
         return r.PrepareChecked(b, token, now, {}).has_value();
       }},
      {"CommitConfirmation", stage::kDelivered,
       [&](ChallengeRegistry& r, const std::string& token, base::WallTime now) {
         return !r.CommitConfirmation(b, token, kVersion, kCatalogDigest, now, {});
       }},
      {"CommitOperation", stage::kDelivered,
       [&](ChallengeRegistry& r, const std::string& token, base::WallTime now) {
         bool ran = false;
         base::Error err = r.CommitOperation(
             b, token, kVersion, kCatalogDigest, kEpoch, 1, kReceiptKey, kOperation, now,
             [now] { return now; },
             [&] {
               ran = true;
               return base::Error{};
             });
         EXPECT_EQ(ran, !err);  // an expired challenge is refused before the commit runs
         return !err;
       }},
      {"FinalizeOperation", stage::kConsumed,
       [&](ChallengeRegistry& r, const std::string& token, base::WallTime now) {
         bool ran = false;
         base::Error err = r.FinalizeOperation(b, token, kReceiptKey, kOperation, now, [&] {
           ran = true;
           return base::Error{};
         });
         EXPECT_EQ(ran, !err);
         return !err;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string token;
    auto before = setUp(r.from, token);
    EXPECT_TRUE(r.found(*before, token, At(kT + 299999)));
    auto end = setUp(r.from, token);
    EXPECT_FALSE(r.found(*end, token, T(300)));
  }
}

TEST_F(ChallengeTest, Delivery) {
  const Binding b = ChannelBinding();
  std::string token = issue();
  EXPECT_TRUE(testkit::IsError(commitOp(token), ErrConfirmationRejected));  // not delivered yet
  auto d = registry->Prepare(b, token, T());
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(registry->Prepare(b, token, T())), ErrDeliveryUnavailable));
  EXPECT_TRUE(testkit::IsError(commitOp(token), ErrConfirmationRejected));  // prepared only
  EXPECT_FALSE((*d)->Commit());
  EXPECT_FALSE((*d)->Commit());
  (*d)->Abort();  // after a commit: nothing
  EXPECT_FALSE(commitOp(token));

  // Aborted: gone for good.
  std::string second = issue(2);
  auto aborted = registry->Prepare(b, second, T());
  ASSERT_TRUE(aborted);
  (*aborted)->Abort();
  EXPECT_TRUE(testkit::IsError((*aborted)->Commit(), ErrDeliveryAborted));
  EXPECT_TRUE(testkit::IsError(commitOp(second, 2), ErrConfirmationRejected));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->Prepare(b, second, T())),
                               ErrDeliveryUnavailable));

  // A failing validation leaves it prepared and undelivered; a passing one delivers.
  std::string third = issue(3);
  const base::Error inactive = base::Error::Fixed("inactive");
  bool pass = false;
  auto checked = registry->PrepareChecked(
      b, third, T(), [&]() -> base::Error { return pass ? base::Error{} : inactive; });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(testkit::IsError((*checked)->Commit(), inactive));
  EXPECT_TRUE(testkit::IsError(commitOp(third, 3), ErrConfirmationRejected));
  pass = true;
  EXPECT_FALSE((*checked)->Commit());
  EXPECT_FALSE(commitOp(third, 3));

  // The challenge went away between prepare and commit.
  std::string fourth = issue(4);
  auto gone = registry->Prepare(b, fourth, T());
  ASSERT_TRUE(gone);
  registry->CloseChannel(b);
  EXPECT_TRUE(testkit::IsError((*gone)->Commit(), ErrDeliveryCommitRejected));
}

TEST_F(ChallengeTest, CommitConfirmation) {
  const Binding b = ChannelBinding();
  std::string token = delivered();
  EXPECT_TRUE(testkit::IsError(registry->Consume(b, token, kVersion + 1, kCatalogDigest, T()),
                               ErrConfirmationRejected));
  EXPECT_TRUE(testkit::IsError(registry->Consume(b, token, kVersion, Fill32(0xC2), T()),
                               ErrConfirmationRejected));
  const base::Error refused = base::Error::Fixed("refused");
  EXPECT_TRUE(testkit::IsError(registry->CommitConfirmation(b, token, kVersion, kCatalogDigest, T(),
                                                            [&] { return refused; }),
                               refused));
  EXPECT_FALSE(registry->Consume(b, token, kVersion, kCatalogDigest, T()));
  EXPECT_TRUE(testkit::IsError(registry->Consume(b, token, kVersion, kCatalogDigest, T()),
                               ErrConfirmationRejected));
}

TEST_F(ChallengeTest, CommitOperationReplayAndMismatch) {
  std::string token = delivered();
  int commits = 0;
  auto counting = [&] {
    ++commits;
    return base::Error{};
  };
  EXPECT_FALSE(commitOp(token, 1, kOperation, T(), counting));
  EXPECT_FALSE(commitOp(token, 1, kOperation, T(), counting));  // replay runs it again
  EXPECT_EQ(commits, 2);
  EXPECT_TRUE(
      testkit::IsError(commitOp(token, 1, Fill32(0x0E), T(), counting), ErrConfirmationRejected));
  EXPECT_EQ(commits, 2);
  EXPECT_TRUE(testkit::IsError(commitOp(token, 2), ErrConfirmationRejected));  // another sequence

  // A failing commit leaves the challenge unconsumed.
  std::string other = delivered(2);
  const base::Error busy = base::Error::Fixed("busy");
  EXPECT_TRUE(testkit::IsError(commitOp(other, 2, kOperation, T(), [&] { return busy; }), busy));
  EXPECT_TRUE(testkit::IsError(finalize(other), ErrChallengeExpired));
  EXPECT_FALSE(commitOp(other, 2, Fill32(0x0E)));  // any operation may still take it
}

TEST_F(ChallengeTest, CommitThatOutlivesItsChallenge) {
  const Binding b = ChannelBinding();
  // Expired by the clock reading taken after the commit.
  std::string token = delivered();
  EXPECT_TRUE(testkit::IsError(registry->CommitOperation(
                                   b, token, kVersion, kCatalogDigest, kEpoch, 1, kReceiptKey,
                                   kOperation, T(), [] { return T(300); }, ok),
                               ErrChallengeExpired));
  EXPECT_FALSE(commitOp(token, 1, Fill32(0x0E)));  // left unconsumed
  // Retired while the commit ran.
  std::string second = delivered(2);
  EXPECT_TRUE(testkit::IsError(commitOp(second, 2, kOperation, T(),
                                        [&] {
                                          auto release = registry->InvalidateThrough(
                                              b.AttachmentID, b.BootGeneration, kEpoch, 2, {});
                                          EXPECT_TRUE(release);
                                          if (release) (*release)();
                                          return base::Error{};
                                        }),
                               ErrChallengeExpired));
  // A zero reading counts as expired.
  std::string third = delivered(3);
  EXPECT_TRUE(testkit::IsError(registry->CommitOperation(
                                   b, third, kVersion, kCatalogDigest, kEpoch, 3, kReceiptKey,
                                   kOperation, T(), [] { return base::WallTime{}; }, ok),
                               ErrChallengeExpired));
}

TEST_F(ChallengeTest, Finalize) {
  std::string token = delivered();
  bool called = false;
  auto mark = [&] {
    called = true;
    return base::Error{};
  };
  EXPECT_TRUE(testkit::IsError(finalize(token, T(), mark), ErrChallengeExpired));  // not consumed
  EXPECT_FALSE(called);
  ASSERT_FALSE(commitOp(token));
  EXPECT_TRUE(testkit::IsError(
      registry->FinalizeOperation(ChannelBinding(), token, kReceiptKey, Fill32(0x0E), T(), mark),
      ErrChallengeExpired));
  EXPECT_FALSE(called);
  EXPECT_FALSE(finalize(token, T(), mark));
  EXPECT_TRUE(called);
  const base::Error failed = base::Error::Fixed("failed");
  EXPECT_TRUE(testkit::IsError(finalize(token, T(), [&] { return failed; }), failed));
  EXPECT_FALSE(finalize(token));  // again, until it expires
}

TEST_F(ChallengeTest, InvalidateThroughFencesAndReleases) {
  const Binding one = ChannelBinding(3), two = ChannelBinding(4);
  std::vector<std::string> first, second;
  for (std::uint64_t seq = 1; seq <= 6; ++seq) {
    (seq % 2 ? first : second).push_back(delivered(seq, seq % 2 ? one : two));
  }
  // Another epoch stays.
  auto otherEpoch = registry->Issue(one, kVersion, kCatalogDigest, Fill32(0xE2), 1, T());
  ASSERT_TRUE(otherEpoch);

  auto release = registry->InvalidateThrough(one.AttachmentID, one.BootGeneration, kEpoch, 5, {});
  ASSERT_TRUE(release) << release.error();
  // 1..5 are gone on both channels; 6 stays.
  EXPECT_TRUE(
      testkit::IsError(commitOp(first[0], 1, kOperation, T(), ok, one), ErrConfirmationRejected));
  EXPECT_TRUE(
      testkit::IsError(commitOp(second[1], 4, kOperation, T(), ok, two), ErrConfirmationRejected));
  EXPECT_TRUE(
      testkit::IsError(commitOp(first[2], 5, kOperation, T(), ok, one), ErrConfirmationRejected));
  EXPECT_FALSE(commitOp(second[2], 6, kOperation, T(), ok, two));
  EXPECT_TRUE(registry->Prepare(one, *otherEpoch, T()));

  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->Issue(one, kVersion, kCatalogDigest, kEpoch, 5, T())),
      ErrChallengeExpired));
  EXPECT_TRUE(registry->Issue(one, kVersion, kCatalogDigest, kEpoch, 6, T()));
  (*release)();
  (*release)();  // once only
  EXPECT_TRUE(registry->Issue(one, kVersion, kCatalogDigest, kEpoch, 5, T()));

  // Two users: the fence lasts until both released.
  auto a = registry->InvalidateThrough(one.AttachmentID, one.BootGeneration, kEpoch, 3, {});
  auto b = registry->InvalidateThrough(one.AttachmentID, one.BootGeneration, kEpoch, 2, {});
  ASSERT_TRUE(a && b);
  (*a)();
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(registry->Issue(one, kVersion, kCatalogDigest, kEpoch, 3, T())),
      ErrChallengeExpired));
  (*b)();
  EXPECT_TRUE(registry->Issue(two, kVersion, kCatalogDigest, kEpoch, 3, T()));

  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->InvalidateThrough(
                                   one.AttachmentID, one.BootGeneration, kEpoch, 0, {})),
                               ErrChallengeExpired));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->InvalidateThrough(
                                   one.AttachmentID, one.BootGeneration, Digest32{}, 1, {})),
                               ErrChallengeExpired));
}

TEST_F(ChallengeTest, InvalidateThroughCheckFailure) {
  const Binding b = ChannelBinding();
  std::string token = delivered(1);
  const base::Error late = base::Error::Fixed("late");
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(registry->InvalidateThrough(
                           b.AttachmentID, b.BootGeneration, kEpoch, 1, [&] { return late; })),
                       late));
  // Nothing removed and the fence released.
  EXPECT_FALSE(commitOp(token));
  EXPECT_TRUE(registry->Issue(b, kVersion, kCatalogDigest, kEpoch, 1, T()));
}

TEST_F(ChallengeTest, InvalidateCatalog) {
  const Binding b = ChannelBinding();
  std::string current = delivered(1);
  ASSERT_FALSE(commitOp(current));
  auto older = registry->Issue(b, kVersion - 1, kCatalogDigest, kEpoch, 2, T());
  auto otherDigest = registry->Issue(b, kVersion, Fill32(0xC2), kEpoch, 3, T());
  Binding elsewhere = b;
  elsewhere.AttachmentID.fill(9);
  auto otherAttachment = registry->Issue(elsewhere, kVersion - 1, kCatalogDigest, kEpoch, 1, T());
  ASSERT_TRUE(older && otherDigest && otherAttachment);
  registry->InvalidateCatalog(b.AttachmentID, b.BootGeneration, kVersion, kCatalogDigest);
  EXPECT_FALSE(finalize(current));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->Prepare(b, *older, T())),
                               ErrDeliveryUnavailable));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(registry->Prepare(b, *otherDigest, T())),
                               ErrDeliveryUnavailable));
  EXPECT_TRUE(registry->Prepare(elsewhere, *otherAttachment, T()));
  // Another state removes the consumed one too.
  registry->InvalidateCatalog(b.AttachmentID, b.BootGeneration, kVersion + 1, kCatalogDigest);
  EXPECT_TRUE(testkit::IsError(finalize(current), ErrChallengeExpired));
}

TEST_F(ChallengeTest, CloseChannel) {
  const Binding one = ChannelBinding(3), two = ChannelBinding(4);
  std::string a = delivered(1, one), b = delivered(2, two);
  registry->CloseChannel(one);
  EXPECT_TRUE(testkit::IsError(commitOp(a, 1, kOperation, T(), ok, one), ErrConfirmationRejected));
  EXPECT_FALSE(commitOp(b, 2, kOperation, T(), ok, two));
  // A new generation in the same slot is another channel.
  EXPECT_TRUE(registry->Issue(ChannelBinding(3, 5), kVersion, kCatalogDigest, kEpoch, 3, T()));
}

}  // namespace
}  // namespace cspendpointapi
