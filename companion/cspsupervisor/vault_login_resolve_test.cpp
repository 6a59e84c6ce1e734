// Login resolution over real vault-backed enrollments.
#include <gtest/gtest.h>

#include "base/ct.h"

#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using csplogin::Bytes32;

class ResolveTest : public testing_util::LoginVaultTest {
 public:
  Bytes32 AttachmentBytes() const { return e.attachment; }
  // A new slot is committed and then rekeyed `rekeys` times in this boot.
  csplogin::ChannelPlan CommitSlot(int rekeys) {
    auto first = ASSERT_VALUE(Resolve(e.LoginIntent(), At(2000)));
    EXPECT_FALSE(login.CommitChannel(CommitFor(first)));
    csplogin::ChannelPlan plan = first.Plan;
    for (int i = 0; i < rekeys; ++i) {
      auto r = ASSERT_VALUE(Resolve(RekeyIntent(plan), At(3000)));
      EXPECT_FALSE(login.CommitChannel(CommitFor(r)));
      plan = r.Plan;
    }
    return plan;
  }
  csplogin::LoginIntentBody RekeyIntent(const csplogin::ChannelPlan& plan) const {
    auto i = e.LoginIntent();
    i.AttachmentHint = base::NullableBytes(base::ByteView(plan.AttachmentID));
    i.ChannelSlotHint = base::NullableBytes(base::ByteView(plan.ChannelSlotID));
    return i;
  }
};

TEST_F(ResolveTest, NormalLoginGetsTheEnrollmentAttachmentAndANewSlot) {
  Enroll();
  auto r = login.Resolve(e.LoginIntent(), Boot(), At(2000));
  ASSERT_TRUE(r) << r.error();
  const csplogin::ChannelPlan& p = r->Plan;
  EXPECT_EQ(p.AttachmentID, AttachmentBytes());
  EXPECT_EQ(p.RetiredAttachmentID, Bytes32{});
  EXPECT_FALSE(base::crypto::IsAllZero(p.ChannelSlotID));
  EXPECT_EQ(p.ExpectedChannelGeneration, 0u);
  EXPECT_EQ(p.ChannelGeneration, 1u);
  EXPECT_TRUE(p.LocalYRequired);
  EXPECT_EQ(p.RecoveryStatus, 0u);
  EXPECT_NE(p.CredentialHeadRecordGeneration, 0u);
  EXPECT_EQ(p.CredentialHeadCommittedDigest, Stored(HeadID()).Digest);

  const csplogin::BindingRecord& b = r->Record;
  EXPECT_EQ(base::ToBytes(b.LoginHandle),
            base::ToBytes(e.enrollAgent->consent().LoginHandle.view()));
  EXPECT_EQ(b.BindingRecordBytes, base::ToBytes(Stored(BindingID()).Plaintext.view()));
  EXPECT_EQ(b.RegistrationRecord.size(), 192u);
  EXPECT_EQ(base::ToBytes(b.ServerSetupSecret.view()), base::ToBytes(e.setup.SecretBytes.view()));
  EXPECT_EQ(b.OpaqueBinding.CredentialIdentifier, e.enrollAgent->binding().CredentialIdentifier);
  EXPECT_FALSE(b.OpaqueBinding.Validate());
  EXPECT_EQ(b.Authorization.EffectiveCapabilities,
            (std::vector<std::string>{"exec.run", "fs.read"}));
  EXPECT_EQ(b.Authorization.Classifications.size(), 2u);
  EXPECT_TRUE(b.RecoveryAuthorizedBytes.empty());
}

// Status 1 only while the acknowledgement window is live; a receipt that
// verifies but whose window passed names its attachment for the retry route.
TEST_F(ResolveTest, RecoveryStatusTable) {
  struct Case {
    const char* name;
    std::int64_t afterDeadlineMS;
    bool breakSignature;
    std::uint64_t status;
    bool retired, route;
  } cases[] = {
      {"deadline equal to the login time", 0, false, 1, true, false},
      {"one millisecond later", 1, false, 2, false, true},
      {"receipt signature broken", 0, true, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Enroll(Until::kReceipt);
    if (c.breakSignature) Rewrite(ReceiptID(), [](base::Bytes& p) { p.back() ^= 1; });
    const base::WallTime at =
        base::WallTime::FromUnixMillis(ASSERT_VALUE(Deadline().UnixMillis()) + c.afterDeadlineMS);
    auto r = Resolve(e.RecoveryIntent(), at);
    ASSERT_TRUE(r) << r.error();
    const csplogin::ChannelPlan& p = r->Plan;
    EXPECT_EQ(p.RecoveryStatus, c.status);
    EXPECT_EQ(p.RetiredAttachmentID, c.retired ? AttachmentBytes() : Bytes32{});
    EXPECT_EQ(p.RecoveryRouteAttachmentID, c.route ? AttachmentBytes() : Bytes32{});
    EXPECT_NE(p.AttachmentID, AttachmentBytes());  // a new attachment either way
    EXPECT_TRUE(p.LocalYRequired);
    EXPECT_EQ(p.ChannelGeneration, 1u);
    if (c.status == 1) {
      EXPECT_EQ(r->Record.RecoveryReceiptHash, e.enrollAgent->receiptHash());
      EXPECT_EQ(r->Record.RecoveryAuthorizedBytes,
                base::ToBytes(Stored(ReceiptID()).Plaintext.view()));
    } else {
      EXPECT_EQ(r->Record.RecoveryReceiptHash, Bytes32{});
      EXPECT_TRUE(r->Record.RecoveryAuthorizedBytes.empty());
    }
  }
}

TEST_F(ResolveTest, NormalLoginAroundTheAcknowledgementWindow) {
  Enroll(Until::kReceipt);
  auto live = Resolve(e.LoginIntent(), Deadline());
  ASSERT_FALSE(live);
  EXPECT_TRUE(base::Is(live.error(), ErrEnrollmentRecoveryState)) << live.error();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(login.Resolve(e.LoginIntent(), Boot(), Deadline())),
                       ErrLoginUnavailable));
  auto after = Resolve(e.LoginIntent(), At(kEnrollmentAckWindowMS + 1));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->Plan.RetiredAttachmentID, AttachmentBytes());
  EXPECT_NE(after->Plan.AttachmentID, AttachmentBytes());
  EXPECT_EQ(after->Plan.RecoveryStatus, 0u);
}

TEST_F(ResolveTest, AnotherBootWithTheReceiptStillStoredFails) {
  Enroll();
  const std::array<std::uint8_t, 16> other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto r = VaultLoginStoreTestPeer::ResolveDetailed(login, e.LoginIntent(), other, At(2000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEnrollmentRecoveryState)) << r.error();
}

// Once the enrollment had its channel, its state and receipt stay with the
// credential's active graph; a later boot's login gets a new attachment as
// long as that graph names both.
TEST_F(ResolveTest, AnotherBootAfterTheFirstChannel) {
  struct Case {
    const char* name;
    std::function<void(ResolveTest&)> change;
    bool resolves;
  } cases[] = {
      {"the active graph names the state and receipt", [](ResolveTest&) {}, true},
      {"the active graph no longer names the receipt",
       [](ResolveTest& t) {
         t.RewriteRecord<cspcredentialhead::Head>(t.HeadID(), [](cspcredentialhead::Head& h) {
           h.Active.ReceiptRecordID = base::NullableBytes();
         });
       },
       false},
      {"the state is gone, the receipt kept",
       [](ResolveTest& t) { ASSERT_FALSE(t.RawDelete(t.StateID())); }, false},
      {"the active graph is another enrollment's",
       [](ResolveTest& t) {
         t.RewriteRecord<cspcredentialhead::Head>(t.HeadID(), [](cspcredentialhead::Head& h) {
           h.Active.EnrollmentID.mutable_bytes()[0] ^= 1;
         });
       },
       false},
      {"the active graph names another state",
       [](ResolveTest& t) {
         t.RewriteRecord<cspcredentialhead::Head>(t.HeadID(), [](cspcredentialhead::Head& h) {
           h.Active.AttachmentStateID.mutable_bytes()[0] ^= 1;
         });
       },
       false},
  };
  const std::array<std::uint8_t, 16> other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Enroll();
    CommitSlot(0);
    c.change(*this);
    auto r = VaultLoginStoreTestPeer::ResolveDetailed(login, e.LoginIntent(), other, At(3000));
    if (!c.resolves) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrEnrollmentRecoveryState)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->Plan.AttachmentID, AttachmentBytes());
    EXPECT_EQ(r->Plan.RetiredAttachmentID, Bytes32{});
    EXPECT_TRUE(r->Plan.LocalYRequired);
    EXPECT_EQ(r->Plan.ChannelGeneration, 1u);
    EXPECT_EQ(r->Plan.RecoveryStatus, 0u);
  }
}

TEST_F(ResolveTest, RekeyThroughTheSlotHint) {
  Enroll();
  const csplogin::ChannelPlan slot = CommitSlot(3);
  ASSERT_EQ(slot.ChannelGeneration, 4u);
  auto r = Resolve(RekeyIntent(slot), At(4000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Plan.ChannelSlotID, slot.ChannelSlotID);
  EXPECT_EQ(r->Plan.AttachmentID, slot.AttachmentID);
  EXPECT_EQ(r->Plan.ExpectedChannelGeneration, 4u);
  EXPECT_EQ(r->Plan.ChannelGeneration, 5u);
  EXPECT_FALSE(r->Plan.LocalYRequired);

  // A slot hint of another boot or another attachment.
  const std::array<std::uint8_t, 16> other{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto otherBoot =
      VaultLoginStoreTestPeer::ResolveDetailed(login, RekeyIntent(slot), other, At(4000));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(otherBoot), ErrRekeySlot));
  csplogin::ChannelPlan foreign = slot;
  foreign.AttachmentID.fill(0x42);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Resolve(RekeyIntent(foreign), At(4000))), ErrRekeySlot));

  // A slot at the largest generation has no next one.
  RewriteRecord<vaultChannelSlot>(channelSlotID(slot.ChannelSlotID), [](vaultChannelSlot& s) {
    s.ChannelGeneration = csplogin::kMaxGeneration;
  });
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Resolve(RekeyIntent(slot), At(4000))), ErrRekeySlot));
}

TEST_F(ResolveTest, AttachmentHintRules) {
  Enroll();
  auto hinted = [&](std::uint8_t fill) {
    auto i = e.LoginIntent();
    Bytes32 a = e.attachment;
    if (fill) a.fill(fill);
    i.AttachmentHint = base::NullableBytes(base::ByteView(a));
    return Resolve(i, At(2000));
  };
  // The enrollment awaits its channel in this boot: an additional slot.
  auto ok = hinted(0);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->Plan.AttachmentID, AttachmentBytes());
  EXPECT_EQ(ok->Plan.ChannelGeneration, 1u);
  EXPECT_TRUE(ok->Plan.LocalYRequired);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(hinted(0x42)), ErrAttachmentUnavailable));

  // Once a slot of the attachment exists, the slot stands for it even when
  // the state no longer awaits a channel.
  ASSERT_FALSE(login.CommitChannel(CommitFor(*ok)));
  RewriteState([](vaultEnrollmentState& s) { s.State = std::string(kStateConsentConfirmed); });
  auto slotOnly = hinted(0);
  ASSERT_TRUE(slotOnly) << slotOnly.error();
  // A malformed state record anywhere makes the answer false, slot or not.
  ASSERT_FALSE(RawPut(enrollmentStateID(base::Bytes(32, 0x42), Boot()), "attachment_state", 1,
                      base::Bytes{0xA0}));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(hinted(0)), ErrAttachmentUnavailable));
}

TEST_F(ResolveTest, TwoBindingsWithOneHandleFailEveryLogin) {
  Enroll(Until::kReceipt);
  // A second binding record with the same login handle, under its own
  // (correct) identifier.
  cspenroll::OpaqueBindingRecord copy;
  ASSERT_FALSE(cspwire::UnmarshalExact(Stored(BindingID()).Plaintext.view(), copy));
  copy.CredentialIdentifier = base::NullableBytes(base::Bytes(32, 0x6D));
  ASSERT_FALSE(RawPutRecord(RecordIDOf(kOpaqueBindingKind, {copy.CredentialIdentifier}),
                            kOpaqueBindingKind, copy));
  for (const auto& intent : {e.LoginIntent(), e.RecoveryIntent()}) {
    auto r = Resolve(intent, At(kEnrollmentAckWindowMS + 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBindingGraph)) << r.error();
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(login.Resolve(intent, Boot(), At(2000))), ErrLoginUnavailable));
  }
}

TEST_F(ResolveTest, RecordsThatFailEveryLogin) {
  struct Case {
    const char* name;
    std::function<void(ResolveTest&)> corrupt;
    base::Error want;
  } cases[] = {
      {"binding under a foreign identifier",
       [](ResolveTest& t) {
         ASSERT_FALSE(t.RawPut(RecordIDOf(kOpaqueBindingKind, {base::Bytes(32, 1)}),
                               "opaque_binding_record", 1,
                               t.Stored(t.BindingID()).Plaintext.view()));
       },
       ErrBindingGraph},
      {"registration record altered",
       [](ResolveTest& t) { t.Rewrite(t.RegistrationID(), [](base::Bytes& p) { p[0] ^= 1; }); },
       ErrResolveRegistration},
      {"server setup record missing",
       [](ResolveTest& t) {
         ASSERT_FALSE(t.RawDelete(RecordIDOf(kOpaqueServerSetupKind, {t.e.setup.ID})));
       },
       ErrResolveSetup},
      {"head naming another binding",
       [](ResolveTest& t) {
         t.RewriteRecord<cspcredentialhead::Head>(t.HeadID(), [](cspcredentialhead::Head& h) {
           h.Pending.BindingRecordHash = base::NullableBytes(base::Bytes(32, 0x77));
         });
       },
       ErrResolveHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Enroll();
    c.corrupt(*this);
    auto r = Resolve(e.LoginIntent(), At(2000));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error();
  }
}

TEST_F(ResolveTest, ConsentExpiryIsInclusive) {
  Enroll();
  const auto expiry = static_cast<std::int64_t>(e.issued) + 86400000;
  EXPECT_TRUE(Resolve(e.LoginIntent(), base::WallTime::FromUnixMillis(expiry)));
  auto late = Resolve(e.LoginIntent(), base::WallTime::FromUnixMillis(expiry + 1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrLoginIdentity)) << late.error();
}

}  // namespace
}  // namespace cspsupervisor
