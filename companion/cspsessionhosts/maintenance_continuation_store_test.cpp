#include "companion/cspsessionhosts/maintenance_continuation_store.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using testing::ContinuationScene;
using namespace std::chrono_literals;

template <typename T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

std::vector<std::string> KnownAnswers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/maintenance_continuation.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MaintenanceContinuationForms, CanonicalTexts) {
  EXPECT_TRUE(decodeContinuationDigest(std::string(64, 'a')));
  EXPECT_FALSE(decodeContinuationDigest(std::string(64, '0')));  // all zero
  EXPECT_FALSE(decodeContinuationDigest(std::string(64, 'A')));  // upper case
  EXPECT_FALSE(decodeContinuationDigest(std::string(63, 'a')));
  EXPECT_TRUE(canonicalContinuationGeneration(std::string(32, 'f')));
  EXPECT_FALSE(canonicalContinuationGeneration(std::string(32, 'F')));
  EXPECT_FALSE(canonicalContinuationGeneration(std::string(31, 'f')));
  EXPECT_TRUE(canonicalContinuationToken(ContinuationScene::Token(0)));
  EXPECT_FALSE(canonicalContinuationToken(ContinuationScene::Token(0) + "="));
  EXPECT_FALSE(canonicalContinuationToken(
      "QEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB"));  // unused bits set
  EXPECT_TRUE(continuationSessionID("a"));
  EXPECT_TRUE(continuationSessionID("A" + std::string(127, ':')));
  EXPECT_FALSE(continuationSessionID("A" + std::string(128, ':')));
  EXPECT_FALSE(continuationSessionID(".a"));
  EXPECT_FALSE(continuationSessionID(""));
  EXPECT_FALSE(continuationSessionID("a/b"));
}

TEST(MaintenanceContinuationForms, ClaimRecordIsTheKnownAnswer) {
  maintenanceSourceClaim c;
  c.sessionID = "mobile-session.1";
  c.controlEpoch = "epoch:7";
  c.claimID = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
  c.sourceSessionID = "source-0";
  c.sourceGeneration = std::string(32, '0');
  c.handoverAttempt = ContinuationScene::Token(0);
  for (int i = 0; i < 32; ++i) c.intentDigest += "ab";
  c.stage = "adoption";
  for (int i = 0; i < 32; ++i) c.destinationDigest += "cd";
  auto lines = KnownAnswers();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(c.JSON(), lines[0]);
}

TEST(MaintenanceContinuationStore, SamePrepareTwiceYieldsTheSameDigest) {
  ContinuationScene s;
  auto first = s.Prepare(0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, s.IntentDigest(0));
  auto again = s.Prepare(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // The same intent in another message is refused.
  EXPECT_ERROR(ErrOf(s.Prepare(s.Request(0), ContinuationScene::RequestDigest(9))),
               ErrMaintenanceContinuationUnavailable);
  // Once reserved the same message is refused too.
  ASSERT_TRUE(s.Reserve(0).continuation);
  EXPECT_FALSE(s.Prepare(0));
}

TEST(MaintenanceContinuationStore, PrepareRefusals) {
  struct Case {
    const char* name;
    std::function<void(ContinuationScene&, maintenanceContinuationPrepareRequest&)> change;
  };
  const Case cases[] = {
      {"source expired", [](auto&, auto& r) { r.sourceExpiryMS = testing::kContinuationNowMS; }},
      {"session pattern", [](auto&, auto& r) { r.sourceSessionID = "-x"; }},
      {"generation", [](auto&, auto& r) { r.sourceGeneration = std::string(32, 'A'); }},
      {"attempt", [](auto&, auto& r) { r.handoverAttempt += "A"; }},
      {"publication digest", [](auto&, auto& r) { r.connectionInfoSHA256 = std::string(64, 'e'); }},
      {"publication not current", [](auto& s, auto&) { s.current = false; }},
      {"intent padded", [](auto&, auto& r) { r.signedIntent += "="; }},
      {"intent too long", [](auto&, auto& r) { r.signedIntent = std::string(12289, 'A'); }},
      {"policy", [](auto&, auto& r) { r.policy = base::Bytes{'{', '}'}; }},
      {"other grant",
       [](auto& s, auto& r) {
         s.join.intent.RequestedGrantDigest = base::Bytes(32, 0x55);
         r.signedIntent = base::EncodeBase64url(s.join.IntentEnvelope());
       }},
      {"reconciliation mode",
       [](auto& s, auto& r) {
         s.join.intent.Mode = "RECONCILE_PREPARED";
         r.signedIntent = base::EncodeBase64url(s.join.IntentEnvelope());
       }},
      {"intent expired",
       [](auto& s, auto&) {
         s.now = base::WallTime::FromUnixMillis(testing::kContinuationNowMS + 120000);
       }},
      {"owner ended", [](auto& s, auto&) { s.owner.cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuationScene s;
    auto r = s.Request(0);
    c.change(s, r);
    if (std::string_view(c.name) == "intent expired") r.sourceExpiryMS += 200000;
    auto got = s.Prepare(r, ContinuationScene::RequestDigest(0));
    ASSERT_FALSE(got);
    EXPECT_ERROR(got.error(), ErrMaintenanceContinuationUnavailable);
    // Nothing was recorded: the untouched request is accepted afterwards
    // where the scene still allows it.
    if (s.current && !s.owner.ctx.Done() && std::string_view(c.name) != "intent expired" &&
        std::string_view(c.name) != "other grant" &&
        std::string_view(c.name) != "reconciliation mode") {
      EXPECT_TRUE(s.Prepare(0)) << "a refused prepare left something behind";
    }
  }
}

TEST(MaintenanceContinuationStore, OneLiveIntentPerSource) {
  // A second intent (variant 1) for the source of variant 0.
  auto sameSource = [](ContinuationScene& s) {
    auto r = s.Request(1);
    r.sourceSessionID = s.Request(0).sourceSessionID;
    r.sourceGeneration = s.Request(0).sourceGeneration;
    return s.Prepare(r, ContinuationScene::RequestDigest(1));
  };
  {
    ContinuationScene s;  // first prepared
    ASSERT_TRUE(s.Prepare(0));
    EXPECT_FALSE(sameSource(s));
  }
  {
    ContinuationScene s;  // first reserved
    ASSERT_TRUE(s.Prepare(0));
    ASSERT_TRUE(s.Reserve(0).continuation);
    EXPECT_FALSE(sameSource(s));
  }
  {
    ContinuationScene s;  // first retired unadopted: accepted
    ASSERT_TRUE(s.Prepare(0));
    auto r = s.Reserve(0);
    ASSERT_TRUE(s.store.abortReservation(r.continuation));
    EXPECT_TRUE(sameSource(s));
    EXPECT_TRUE(s.Reserve(1).continuation);
  }
  {
    ContinuationScene s;  // first retired while reserved, by a detach: the next one joins
    ASSERT_TRUE(s.Prepare(0));
    ASSERT_TRUE(s.Reserve(0).continuation);
    s.store.retirePending();
    ASSERT_TRUE(sameSource(s));
    EXPECT_TRUE(s.Reserve(1).continuation);
  }
}

TEST(MaintenanceContinuationStore, AttemptTokenServesOneIntent) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  auto r = s.Request(1);
  r.handoverAttempt = s.Request(0).handoverAttempt;
  EXPECT_FALSE(s.Prepare(r, ContinuationScene::RequestDigest(1)));
  // A token used by an abort is spent as well.
  maintenanceContinuationAbortRequest abort{ContinuationScene::Token(2), "source-2",
                                            ContinuationScene::Generation(2),
                                            base::ToHex(s.IntentDigest(2))};
  ASSERT_TRUE(s.store.abortPrepared(abort));
  auto other = s.Request(3);
  other.handoverAttempt = ContinuationScene::Token(2);
  EXPECT_FALSE(s.Prepare(other, ContinuationScene::RequestDigest(3)));
  EXPECT_TRUE(s.Prepare(3));
}

TEST(MaintenanceContinuationStore, TheHundredTwentyNinthEntryIsRefused) {
  ContinuationScene s;
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(s.Prepare(i)) << i;
    ASSERT_TRUE(
        s.store.abortPrepared({ContinuationScene::Token(i), s.Request(i).sourceSessionID,
                               ContinuationScene::Generation(i), base::ToHex(s.IntentDigest(i))}));
  }
  // The 128th is a tombstone; all earlier ones are retired.
  ASSERT_TRUE(s.store.abortPrepared({ContinuationScene::Token(127), "source-127",
                                     ContinuationScene::Generation(127),
                                     base::ToHex(s.IntentDigest(127))}));
  EXPECT_FALSE(s.Prepare(128));
  EXPECT_FALSE(s.store.abortPrepared({ContinuationScene::Token(129), "source-129",
                                      ContinuationScene::Generation(129),
                                      base::ToHex(s.IntentDigest(129))}));
}

TEST(MaintenanceContinuationStore, AbortBeforePrepareLeavesATombstone) {
  ContinuationScene s;
  maintenanceContinuationAbortRequest abort{ContinuationScene::Token(0), "source-0",
                                            ContinuationScene::Generation(0),
                                            base::ToHex(s.IntentDigest(0))};
  EXPECT_TRUE(s.store.abortPrepared(abort));
  EXPECT_ERROR(ErrOf(s.Prepare(0)), ErrMaintenanceContinuationUnavailable);
  auto joined = s.Reserve(0);
  EXPECT_TRUE(joined.matched);
  EXPECT_FALSE(joined.continuation);
  EXPECT_ERROR(joined.error, ErrMaintenanceContinuationUnavailable);
  // The direct LAN route knows the intent too, so it refuses it.
  auto direct = s.store.reserve(s.Intent(0), s.now, s.join.AgentBinding());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->known);
  EXPECT_TRUE(s.store.abortPrepared(abort));
  auto otherAttempt = abort;
  otherAttempt.handoverAttempt = ContinuationScene::Token(5);
  EXPECT_FALSE(s.store.abortPrepared(otherAttempt));
}

TEST(MaintenanceContinuationStore, ReserveChecksTheConnectionAndTheAgent) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  auto unknown = s.Reserve(7);
  EXPECT_FALSE(unknown.matched);
  EXPECT_FALSE(unknown.error);
  auto other = s.store.reserve(s.Intent(0), s.now,
                               std::make_shared<cspcompanionrecords::activeProductConnection>(),
                               s.join.AgentBinding());
  EXPECT_TRUE(other.matched);
  EXPECT_ERROR(other.error, ErrMaintenanceContinuationUnavailable);
  auto stranger = s.join.AgentBinding();
  stranger.DisplayName = "someone else";
  EXPECT_ERROR(s.store.reserve(s.Intent(0), s.now, s.active, stranger).error,
               ErrMaintenanceContinuationUnavailable);
  auto direct = s.store.reserve(s.Intent(0), s.now, s.join.AgentBinding());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->known);
  EXPECT_FALSE(direct->continuation);
  // None of these refusals used the continuation up.
  auto r = s.Reserve(0);
  ASSERT_TRUE(r.continuation);
  EXPECT_FALSE(r.error);
  EXPECT_ERROR(s.Reserve(0).error, ErrMaintenanceContinuationUnavailable);  // already reserved
}

TEST(MaintenanceContinuationStore, ClaimAnswerBounds) {
  struct Case {
    const char* name;
    base::Duration answer;
    base::Duration took;
    bool accepted;
  };
  const Case cases[] = {
      {"zero", 0ns, 0ns, false},
      {"eight hours and a nanosecond", 8h + 1ns, 0ns, false},
      {"answered after 30 s", 1h, 30s, false},
      {"eight hours", 8h, 0ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuationScene s;
    ASSERT_TRUE(s.Prepare(0));
    auto r = s.Reserve(0);
    ASSERT_TRUE(r.continuation);
    s.claimant->Answer(c.answer);
    s.claimant->During([&](const base::Context&, const auto&) {
      if (c.took > 0ns) s.clock->Advance(c.took);
    });
    auto err = s.store.claim(s.owner.ctx, r.continuation, "enrollment", "");
    if (c.accepted) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_ERROR(err, ErrMaintenanceContinuationUnavailable);
      // A refused claim leaves the reservation for its caller to give back.
      EXPECT_TRUE(s.store.abortReservation(r.continuation));
    }
  }
}

TEST(MaintenanceContinuationStore, ClaimShortensByTheTimeItTookAndNeverLengthens) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  auto r = s.Reserve(0);
  ASSERT_TRUE(r.continuation);
  s.claimant->Answer(60s);
  s.claimant->During([&](const base::Context&, const auto&) { s.clock->Advance(2s); });
  ASSERT_FALSE(s.store.claim(s.owner.ctx, r.continuation, "enrollment", ""));
  EXPECT_LE(r.continuation->limit->Remaining(), 58s);
  EXPECT_GT(r.continuation->limit->Remaining(), 57s);

  // The record carried the continuation's own values.
  auto claims = s.claimant->Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].stage, "enrollment");
  EXPECT_EQ(claims[0].destinationDigest, "");
  EXPECT_EQ(claims[0].intentDigest, base::ToHex(s.IntentDigest(0)));
  EXPECT_EQ(claims[0].handoverAttempt, ContinuationScene::Token(0));
  EXPECT_TRUE(canonicalContinuationToken(claims[0].claimID));

  // A longer answer does not lengthen it.
  s.claimant->Answer(1h);
  s.claimant->During(nullptr);
  auto before = r.continuation->limit->Remaining();
  ASSERT_FALSE(s.store.claim(s.owner.ctx, r.continuation, "adoption", std::string(64, 'c')));
  EXPECT_LE(r.continuation->limit->Remaining(), before);
  // A claim of an unknown stage, or an adoption without a destination, is refused.
  EXPECT_TRUE(s.store.claim(s.owner.ctx, r.continuation, "adoption", ""));
  EXPECT_TRUE(s.store.claim(s.owner.ctx, r.continuation, "other", ""));
  EXPECT_EQ(s.claimant->Claims().size(), 2u);
}

TEST(MaintenanceContinuationStore, ClaimWithoutClaimantOrOnceThePublicationEndedIsRefused) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  auto r = s.Reserve(0);
  ASSERT_TRUE(r.continuation);
  s.current = false;
  EXPECT_ERROR(s.store.claim(s.owner.ctx, r.continuation, "enrollment", ""),
               ErrMaintenanceContinuationUnavailable);
  s.current = true;
  s.store.installClaimant(nullptr);
  EXPECT_ERROR(s.store.claim(s.owner.ctx, r.continuation, "enrollment", ""),
               ErrMaintenanceContinuationUnavailable);
}

TEST(MaintenanceContinuationStore, BindingChecksTheConsentExpiry) {
  struct Case {
    const char* name;
    base::WallTime expiry;
    bool bound;
  };
  const Case cases[] = {
      {"zero", base::WallTime(), false},
      {"after the source", base::WallTime::FromUnixMillis(testing::kContinuationNowMS + 100001),
       false},
      {"at the source's expiry",
       base::WallTime::FromUnixMillis(testing::kContinuationNowMS + 100000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuationScene s;
    auto cont = s.Enrolled(0);
    ASSERT_TRUE(cont);
    auto consent = s.Consent();
    consent.AuthorizationExpiry = c.expiry;
    auto err = s.store.bindAttachment(cont, ContinuationScene::Attachment(0), consent);
    EXPECT_EQ(!err, c.bound) << err;
    EXPECT_EQ(s.store.boundTo(ContinuationScene::Attachment(0)) == cont, c.bound);
  }
}

TEST(MaintenanceContinuationStore, BindingKeepsOnlyTheConsentsBindingFields) {
  ContinuationScene s;
  auto cont = s.Enrolled(0);
  ASSERT_TRUE(cont);
  ASSERT_FALSE(s.store.bindAttachment(cont, ContinuationScene::Attachment(0), s.Consent()));
  EXPECT_EQ(cont->consent.GrantHash, s.Consent().GrantHash);
  EXPECT_EQ(cont->consent.TranscriptHash, s.Consent().TranscriptHash);
  EXPECT_EQ(cont->consent.ConsentRecordHash, cspsupervisor::Hash32{});
  // An attachment is bound once.
  EXPECT_TRUE(s.store.bindAttachment(cont, ContinuationScene::Attachment(0), s.Consent()));
}

TEST(MaintenanceContinuationStore, CloseEndsEverything) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(1));
  auto cont = s.Enrolled(0);
  ASSERT_TRUE(cont);
  s.store.close();
  EXPECT_TRUE(cont->retired);
  EXPECT_FALSE(s.Prepare(2));
  EXPECT_TRUE(s.Reserve(1).error);
  EXPECT_TRUE(s.store.claim(s.owner.ctx, cont, "enrollment", ""));
  EXPECT_TRUE(s.store.bindAttachment(cont, ContinuationScene::Attachment(0), s.Consent()));
  EXPECT_FALSE(s.store.abortReservation(cont));
  EXPECT_FALSE(
      s.store.abortPrepared({ContinuationScene::Token(3), "source-3",
                             ContinuationScene::Generation(3), base::ToHex(s.IntentDigest(3))}));
}

TEST(MaintenanceContinuationStore, RetirePendingRetiresWhatIsNotAdopted) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(1));
  auto cont = s.Enrolled(0);
  ASSERT_TRUE(cont);
  s.store.retirePending();
  EXPECT_TRUE(cont->retired);
  EXPECT_TRUE(s.Reserve(1).error);
}

TEST(MaintenanceContinuationStore, AnEndedPublicationRefusesEveryCheck) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  ASSERT_TRUE(s.Prepare(1));
  auto cont = s.Enrolled(1);
  ASSERT_TRUE(cont);
  s.current = false;
  EXPECT_FALSE(s.Prepare(2));
  EXPECT_TRUE(s.Reserve(0).error);
  EXPECT_TRUE(s.store.bindAttachment(cont, ContinuationScene::Attachment(0), s.Consent()));
}

TEST(MaintenanceContinuationStore, AnEndedOwnerOrLimitKillsTheContinuation) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  ASSERT_TRUE(s.Prepare(1));
  s.clock->Advance(101s);  // past the continuation's lifetime of 100 s
  EXPECT_TRUE(s.Reserve(0).error);
  s.owner.cancel();
  EXPECT_TRUE(s.Reserve(1).error);
}

}  // namespace
}  // namespace cspsessionhosts
