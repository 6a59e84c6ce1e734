// Issue, publication and redemption.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "companion/cspcurl/broker_testing.h"
#include "testkit/error_assert.h"

namespace cspcurl {
namespace {

using namespace std::chrono_literals;
using testing::AtMS;
using testing::BrokerTest;
using testing::IDOf;
using testing::ServingBinding;

TEST_F(BrokerTest, IssueBoundsAtFullPrecision) {
  const Instant now = AtMS(kStartMS) + 250us;
  struct Case {
    const char* name;
    void (*change)(IssueRequest&, Instant);
    bool ok;
  } cases[] = {
      {"300 s and 8 h exactly", [](IssueRequest&, Instant) {}, true},
      {"redeem by 1 ns later", [](IssueRequest& r, Instant) { r.RedeemBy += 1ns; }, false},
      {"expiry 1 ns later", [](IssueRequest& r, Instant) { r.AbsoluteExpiresAt += 1ns; }, false},
      {"redeem by now", [](IssueRequest& r, Instant n) { r.RedeemBy = n; }, false},
      {"expiry at redeem by", [](IssueRequest& r, Instant) { r.AbsoluteExpiresAt = r.RedeemBy; },
       false},
      {"other boot",
       [](IssueRequest& r, Instant) { r.Binding.BootGeneration = testing::Boot(0x20); }, false},
      {"invalid binding", [](IssueRequest& r, Instant) { r.Binding.Route = "/"; }, false},
  };
  for (const auto& c : cases) {
    IssueRequest r = Request(now);
    c.change(r, now);
    auto d = broker->Issue(r, now);
    if (c.ok) {
      EXPECT_TRUE(d) << c.name << ": " << d.error();
    } else {
      EXPECT_RESULT_ERROR(d, ErrIssueRequest) << c.name;
    }
  }
  EXPECT_EQ(Live(), 1u);
  auto zero = broker->Issue(Request(Instant{}), Instant{});
  EXPECT_RESULT_ERROR(zero, ErrIssueRequest);
}

TEST_F(BrokerTest, RedeemByInTheSameMillisecondIsRefusedByTheRecordRule) {
  const Instant now = AtMS(kStartMS) + 200us;
  IssueRequest r = Request(now);
  r.RedeemBy = AtMS(kStartMS) + 700us;
  EXPECT_RESULT_ERROR(broker->Issue(r, now), ErrDescriptorState);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(BrokerTest, IssueCapabilities) {
  IssueRequest outside = Request(AtMS(kStartMS));
  outside.RequestedCapabilities.push_back("companion.shell");
  EXPECT_RESULT_ERROR(broker->Issue(outside, AtMS(kStartMS)), ErrCapabilityCeiling);
  IssueRequest duplicate = Request(AtMS(kStartMS));
  duplicate.RequestedCapabilities.push_back("companion.exec");
  EXPECT_RESULT_ERROR(broker->Issue(duplicate, AtMS(kStartMS)), ErrCapabilitiesRejected);
  IssueRequest badCeiling = Request(AtMS(kStartMS));
  badCeiling.CapabilityCeiling.push_back("Bad");
  EXPECT_RESULT_ERROR(broker->Issue(badCeiling, AtMS(kStartMS)), ErrCapabilityCeiling);

  const Descriptor d = IssueAt(kStartMS);
  EXPECT_EQ(d.RequestedCapabilities,
            (std::vector<std::string>{"companion.desktop.read", "companion.exec"}));
  EXPECT_EQ(d.CapabilityCeiling, (std::vector<std::string>{"companion.desktop.read",
                                                           "companion.exec", "companion.files"}));
}

TEST_F(BrokerTest, IssuedRecordHoldsOnlyTheSecretsHash) {
  const Descriptor d = IssueAt(kStartMS);
  EXPECT_EQ(d.Version, 1u);
  EXPECT_EQ(d.Profile, "raw_tls_pinned_v1");
  EXPECT_EQ(d.IdentityKind, "descriptor_bearer");
  EXPECT_EQ(d.IssuedAtMS, kStartMS);
  EXPECT_EQ(d.RedeemByMS, kStartMS + 300000);
  EXPECT_EQ(d.AbsoluteExpiresAtMS, kStartMS + 28800000);
  const Record r = Stored(IDOf(d));
  auto secret = decode32(d.Secret);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(first32(r.DescriptorSecretHash), secretHash(*secret));
  EXPECT_EQ(first32(r.DescriptorDigest), *descriptorDigest(d));
  EXPECT_EQ(r.State, kIssued);
  EXPECT_EQ(r.Version, 1u);
  EXPECT_EQ(r.UpdatedAtMS, r.IssuedAtMS);

  auto [raw, found] = store.Get(rawCurlRecordID(IDOf(d)));
  ASSERT_TRUE(found);
  const base::ByteView plain = raw.Plaintext.view();
  const std::string text(base::AsString(plain));
  EXPECT_EQ(std::search(plain.begin(), plain.end(), secret->begin(), secret->end()), plain.end());
  EXPECT_EQ(text.find(d.Secret), std::string::npos);
}

TEST_F(BrokerTest, DrawnCollisionsAreRefused) {
  // The same 64 bytes twice: the second issue draws the first one's secret and
  // identifier; then a new identifier with the old secret.
  base::ScriptedRandom random;
  const auto a = testing::Seq(0x01, 32), b = testing::Seq(0x41, 32), c = testing::Seq(0x81, 32);
  for (const auto* part : {&a, &b, &a, &b, &a, &c}) random.Push(*part);
  auto built = Broker::NewAt(hooked, AtMS(kStartMS), testing::Boot(0x10), random);
  ASSERT_TRUE(built) << built.error();
  auto& br = **built;
  ASSERT_TRUE(br.Issue(Request(AtMS(kStartMS)), AtMS(kStartMS)));
  EXPECT_RESULT_ERROR(br.Issue(Request(AtMS(kStartMS)), AtMS(kStartMS)), ErrIdentityCollision);
  EXPECT_RESULT_ERROR(br.Issue(Request(AtMS(kStartMS)), AtMS(kStartMS)), ErrAuthorityCollision);
  EXPECT_EQ(Live(), 1u);
}

TEST_F(BrokerTest, CommitIssuedRunsThePublishStepOnlyWhilePublishable) {
  const Descriptor d = IssueAt(kStartMS);
  const AttachmentID id = IDOf(d);
  const Hash32 digest = *descriptorDigest(d);
  int published = 0;
  const PublishStep publish = [&] {
    ++published;
    return base::Error();
  };
  struct Case {
    const char* name;
    std::uint64_t version;
    Hash32 digest;
    std::uint64_t atMS;
  } refused[] = {
      {"other version", 2, digest, kStartMS + 1},
      {"other digest", 1, Hash32{1}, kStartMS + 1},
      {"at redeem by", 1, digest, d.RedeemByMS},
      {"before the last update", 1, digest, kStartMS - 1},
  };
  for (const auto& c : refused)
    EXPECT_ERROR(broker->CommitIssued(id, c.version, c.digest, AtMS(c.atMS), publish),
                 ErrNotPublishable)
        << c.name;
  EXPECT_EQ(published, 0);
  EXPECT_ERROR(broker->CommitIssued(id, 1, digest, AtMS(kStartMS), nullptr), ErrCommitRejected);
  EXPECT_ERROR(broker->CommitIssued(AttachmentID{}, 1, digest, AtMS(kStartMS), publish),
               ErrCommitRejected);
  EXPECT_ERROR(broker->CommitIssued(id, 0, digest, AtMS(kStartMS), publish), ErrCommitRejected);

  ASSERT_FALSE(broker->CommitIssued(id, 1, digest, AtMS(d.RedeemByMS - 1), publish));
  EXPECT_EQ(published, 1);
  const base::Error own = base::Error::Fixed("publication failed");
  EXPECT_ERROR(broker->CommitIssued(id, 1, digest, AtMS(kStartMS), [&] { return own; }), own);
  EXPECT_EQ(Generation(id), 1u);

  ASSERT_TRUE(broker->Redeem(d, ServingBinding(), AtMS(kStartMS + 1)));
  EXPECT_ERROR(broker->CommitIssued(id, 1, digest, AtMS(kStartMS + 1), publish), ErrNotPublishable);
  EXPECT_EQ(published, 1);
}

TEST_F(BrokerTest, PublishStepCallingTheBrokerIsRefused) {
  const Descriptor d = IssueAt(kStartMS);
  base::Error revoked, expired;
  bool found = true;
  ASSERT_FALSE(broker->CommitIssued(IDOf(d), 1, *descriptorDigest(d), AtMS(kStartMS), [&] {
    revoked = broker->Revoke(IDOf(d), AtMS(kStartMS));
    expired = broker->ExpireAttachments(AtMS(kStartMS)).Err;
    found = broker->StatusLocal(IDOf(d)).second;
    return base::Error();
  }));
  EXPECT_ERROR(revoked, ErrReentered);
  EXPECT_ERROR(expired, ErrReentered);
  EXPECT_FALSE(found);
  // Outside the step the broker answers again.
  EXPECT_TRUE(broker->StatusLocal(IDOf(d)).second);
  EXPECT_EQ(Stored(IDOf(d)).State, kIssued);
}

TEST_F(BrokerTest, PublishStepThatThrowsLeavesTheThreadFreeToCallTheBroker) {
  const Descriptor d = IssueAt(kStartMS);
  EXPECT_THROW(
      (void)broker->CommitIssued(IDOf(d), 1, *descriptorDigest(d), AtMS(kStartMS),
                                 []() -> base::Error { throw std::runtime_error("publisher"); }),
      std::runtime_error);
  EXPECT_TRUE(broker->StatusLocal(IDOf(d)).second);
  EXPECT_FALSE(broker->Revoke(IDOf(d), AtMS(kStartMS + 1)));
}

TEST_F(BrokerTest, RedeemOnceOnTheIssuingServer) {
  const Descriptor d = IssueAt(kStartMS);
  auto id = broker->Redeem(d, ServingBinding(), AtMS(kStartMS + 10));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, IDOf(d));
  const Record r = Stored(*id);
  EXPECT_EQ(r.State, kAwaitingLocal);
  EXPECT_EQ(r.Version, 2u);
  EXPECT_EQ(r.UpdatedAtMS, kStartMS + 10);
  EXPECT_RESULT_ERROR(broker->Redeem(d, ServingBinding(), AtMS(kStartMS + 11)),
                      ErrDescriptorUnavailable);
}

TEST_F(BrokerTest, RedeemRefusesAnyChangedDescriptorOrServer) {
  const Descriptor d = IssueAt(kStartMS);
  struct Case {
    const char* name;
    void (*descriptor)(Descriptor&);
    void (*serving)(Binding&);
  } cases[] = {
      {"capability order",
       [](Descriptor& x) { std::swap(x.CapabilityCeiling[0], x.CapabilityCeiling[2]); },
       [](Binding&) {}},
      {"redeem by", [](Descriptor& x) { x.RedeemByMS -= 1; }, [](Binding&) {}},
      {"issued at", [](Descriptor& x) { x.IssuedAtMS += 1; }, [](Binding&) {}},
      {"route", [](Descriptor& x) { x.Route = "relay"; }, [](Binding&) {}},
      {"identity kind", [](Descriptor& x) { x.IdentityKind = "bearer"; }, [](Binding&) {}},
      {"profile", [](Descriptor& x) { x.Profile = "raw_tls_pinned_v2"; }, [](Binding&) {}},
      {"secret", [](Descriptor& x) { x.Secret = base::EncodeBase64url(testing::Seq(9, 32)); },
       [](Binding&) {}},
      {"padded secret", [](Descriptor& x) { x.Secret += "="; }, [](Binding&) {}},
      {"server route", [](Descriptor&) {}, [](Binding& b) { b.Route = "relay"; }},
      {"server audience", [](Descriptor&) {}, [](Binding& b) { b.Audience = "other"; }},
      {"server endpoint", [](Descriptor&) {}, [](Binding& b) { b.EndpointID = "endpoint-2"; }},
      {"server pin", [](Descriptor&) {}, [](Binding& b) { b.SPKIPin += "x"; }},
      {"server boot", [](Descriptor&) {}, [](Binding& b) { b.BootGeneration[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    Descriptor x = d;
    Binding serving = ServingBinding();
    c.descriptor(x);
    c.serving(serving);
    EXPECT_RESULT_ERROR(broker->Redeem(x, serving, AtMS(kStartMS + 1)), ErrDescriptorUnavailable)
        << c.name;
  }
  EXPECT_RESULT_ERROR(broker->Redeem(d, ServingBinding(), AtMS(d.RedeemByMS)),
                      ErrDescriptorUnavailable);
  EXPECT_EQ(Generation(IDOf(d)), 1u);
  EXPECT_TRUE(broker->Redeem(d, ServingBinding(), AtMS(d.RedeemByMS - 1)));
}

TEST_F(BrokerTest, FailedRedeemWriteLeavesTheDescriptorUnredeemed) {
  const Descriptor d = IssueAt(kStartMS);
  const base::Error disk = base::Error::Fixed("disk full");
  hooked->beforeCAS = [&](std::uint64_t, const Record&) { return disk; };
  EXPECT_RESULT_ERROR(broker->Redeem(d, ServingBinding(), AtMS(kStartMS + 1)),
                      ErrDescriptorUnavailable);
  hooked->beforeCAS = nullptr;
  EXPECT_EQ(broker->StatusLocal(IDOf(d)).first.State, kIssued);
  EXPECT_TRUE(broker->Redeem(d, ServingBinding(), AtMS(kStartMS + 1)));
}

}  // namespace
}  // namespace cspcurl
