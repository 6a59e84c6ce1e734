// Local authorisation and denial, authentication, terminal transitions, expiry.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion/cspcurl/broker_testing.h"
#include "testkit/error_assert.h"

namespace cspcurl {
namespace {

using testing::AtMS;
using testing::BrokerTest;
using testing::IDOf;
using testing::ServingBinding;

TEST_F(BrokerTest, VersionChainToConnected) {
  const AttachmentBearer bearer = AuthorizedAt(kStartMS);
  const AttachmentID id = IDOf(bearer);
  Record r = Stored(id);
  EXPECT_EQ(r.State, kAuthorizedAwaitingChannel);
  EXPECT_EQ(r.Version, 3u);
  EXPECT_EQ(r.AuthorizedAtMS, kStartMS + 2);
  EXPECT_EQ(bearer.IssuedAtMS, r.AuthorizedAtMS);
  EXPECT_EQ(bearer.Capabilities, (std::vector<std::string>{"companion.exec", "companion.files"}));
  auto secret = decode32(bearer.Secret);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(first32(r.BearerSecretHash), secretHash(*secret));

  auto connected = broker->Authenticate(bearer, ServingBinding(), AtMS(kStartMS + 3));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->State, kConnected);
  EXPECT_EQ(connected->Version, 4u);
  EXPECT_EQ(Stored(id), *connected);
  const auto generation = Generation(id);

  // Later requests write nothing; the bearer's list order does not matter.
  AttachmentBearer reordered = bearer;
  std::swap(reordered.Capabilities[0], reordered.Capabilities[1]);
  for (const auto& b : {bearer, reordered}) {
    auto again = broker->Authenticate(b, ServingBinding(), AtMS(kStartMS + 100));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *connected);
  }
  EXPECT_EQ(Generation(id), generation);
}

TEST_F(BrokerTest, AuthorizeLocalWithinTheCeilingBeforeExpiry) {
  const AttachmentID id = RedeemedAt(kStartMS);
  const Record r = Stored(id);
  LocalGrant outside = Grant();
  outside.Capabilities.push_back("companion.shell");
  EXPECT_RESULT_ERROR(broker->AuthorizeLocal(id, outside, AtMS(kStartMS + 2)),
                      ErrLocalAuthorizationUnavailable);
  EXPECT_RESULT_ERROR(broker->AuthorizeLocal(id, Grant(), AtMS(r.AbsoluteExpiresAtMS)),
                      ErrLocalAuthorizationUnavailable);
  LocalGrant version0 = Grant();
  version0.GrantVersion = 0;
  LocalGrant zeroHash = Grant();
  zeroHash.ConsentRecordHash = {};
  LocalGrant duplicate = Grant();
  duplicate.Capabilities.push_back("companion.exec");
  for (const auto& g : {version0, zeroHash, duplicate})
    EXPECT_RESULT_ERROR(broker->AuthorizeLocal(id, g, AtMS(kStartMS + 2)), ErrLocalGrant);
  const base::Error disk = base::Error::Fixed("disk full");
  hooked->beforeCAS = [&](std::uint64_t, const Record&) { return disk; };
  EXPECT_RESULT_ERROR(broker->AuthorizeLocal(id, Grant(), AtMS(kStartMS + 2)),
                      ErrLocalAuthorizationFailed);
  hooked->beforeCAS = nullptr;
  // "companion.files" is in the ceiling though not requested.
  EXPECT_TRUE(broker->AuthorizeLocal(id, Grant(), AtMS(r.AbsoluteExpiresAtMS - 1)));
  EXPECT_RESULT_ERROR(broker->AuthorizeLocal(id, Grant(), AtMS(kStartMS + 3)),
                      ErrLocalAuthorizationUnavailable);
}

TEST_F(BrokerTest, AuthenticateRefusesAnyChangedBearer) {
  const AttachmentBearer bearer = AuthorizedAt(kStartMS);
  struct Case {
    const char* name;
    void (*change)(AttachmentBearer&);
  } cases[] = {
      {"issued at", [](AttachmentBearer& b) { b.IssuedAtMS += 1; }},
      {"grant version", [](AttachmentBearer& b) { b.GrantVersion += 1; }},
      {"consent hash",
       [](AttachmentBearer& b) {
         b.ConsentRecordHash = base::EncodeBase64url(testing::Seq(3, 32));
       }},
      {"route", [](AttachmentBearer& b) { b.Route = "relay"; }},
      {"boot text", [](AttachmentBearer& b) { b.BootGeneration += "="; }},
      {"capability", [](AttachmentBearer& b) { b.Capabilities.pop_back(); }},
      {"expiry", [](AttachmentBearer& b) { b.AbsoluteExpiresAtMS -= 1; }},
      {"secret",
       [](AttachmentBearer& b) { b.Secret = base::EncodeBase64url(testing::Seq(5, 32)); }},
      {"version", [](AttachmentBearer& b) { b.Version = 2; }},
  };
  for (const auto& c : cases) {
    AttachmentBearer b = bearer;
    c.change(b);
    EXPECT_RESULT_ERROR(broker->Authenticate(b, ServingBinding(), AtMS(kStartMS + 3)),
                        ErrBearerRejected)
        << c.name;
  }
  Binding otherPin = ServingBinding();
  otherPin.SPKIPin += "x";
  EXPECT_RESULT_ERROR(broker->Authenticate(bearer, otherPin, AtMS(kStartMS + 3)),
                      ErrBearerRejected);
  EXPECT_RESULT_ERROR(
      broker->Authenticate(bearer, ServingBinding(), AtMS(bearer.AbsoluteExpiresAtMS)),
      ErrBearerRejected);
  EXPECT_EQ(Stored(IDOf(bearer)).State, kAuthorizedAwaitingChannel);
}

TEST_F(BrokerTest, AuthenticateRefusesEveryEndedAttachment) {
  const AttachmentBearer revoked = AuthorizedAt(kStartMS);
  ASSERT_FALSE(broker->Revoke(IDOf(revoked), AtMS(kStartMS + 5)));
  const AttachmentBearer expired = AuthorizedAt(kStartMS + 10);
  ASSERT_TRUE(broker->ExpireAttachment(IDOf(expired), AtMS(expired.AbsoluteExpiresAtMS)).Expired);
  for (const auto& b : {revoked, expired})
    EXPECT_RESULT_ERROR(broker->Authenticate(b, ServingBinding(), AtMS(kStartMS + 20)),
                        ErrBearerRejected);
}

TEST_F(BrokerTest, AuthenticateReadsTheDurableRecord) {
  // Another writer revokes behind this broker's back: the next request fails.
  const AttachmentBearer bearer = AuthorizedAt(kStartMS);
  ASSERT_TRUE(broker->Authenticate(bearer, ServingBinding(), AtMS(kStartMS + 3)));
  Record revoked = Stored(IDOf(bearer));
  revoked.State = kRevoked;
  revoked.Version = 5;
  ASSERT_FALSE(VaultPersistence(store).CompareAndSwap(4, revoked));
  EXPECT_RESULT_ERROR(broker->Authenticate(bearer, ServingBinding(), AtMS(kStartMS + 4)),
                      ErrBearerRejected);
  EXPECT_EQ(broker->StatusLocal(IDOf(bearer)).first, revoked);
}

TEST_F(BrokerTest, ActivationRaces) {
  // Another writer connects the same grant first: accepted with its record.
  const AttachmentBearer first = AuthorizedAt(kStartMS);
  Record connected = Stored(IDOf(first));
  connected.State = kConnected;
  connected.Version = 4;
  connected.UpdatedAtMS += 1;
  hooked->beforeCAS = [&](std::uint64_t, const Record&) {
    hooked->beforeCAS = nullptr;
    return VaultPersistence(store).CompareAndSwap(3, connected);
  };
  auto got = broker->Authenticate(first, ServingBinding(), AtMS(kStartMS + 5));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, connected);

  // Another writer revokes between the read and the write.
  const AttachmentBearer second = AuthorizedAt(kStartMS + 10);
  Record revoked = Stored(IDOf(second));
  revoked.State = kRevoked;
  revoked.Version = 4;
  hooked->beforeCAS = [&](std::uint64_t, const Record&) {
    hooked->beforeCAS = nullptr;
    base::Error err = VaultPersistence(store).CompareAndSwap(3, revoked);
    return err ? err : errCASConflict;
  };
  EXPECT_RESULT_ERROR(broker->Authenticate(second, ServingBinding(), AtMS(kStartMS + 15)),
                      ErrBearerActivationFailed);
}

TEST_F(BrokerTest, DenyLocalOnlyWhileAwaiting) {
  const Descriptor issued = IssueAt(kStartMS);
  const AttachmentBearer authorized = AuthorizedAt(kStartMS);
  for (const AttachmentID& id : {IDOf(issued), IDOf(authorized), AttachmentID{7}})
    EXPECT_ERROR(broker->DenyLocal(id, AtMS(kStartMS + 5)), ErrLocalPrompt);
  const AttachmentID awaiting = RedeemedAt(kStartMS);
  EXPECT_ERROR(broker->DenyLocal(awaiting, AtMS(kStartMS)), ErrLocalPrompt);
  // Past the absolute expiry a denial is still recorded.
  const std::uint64_t late = Stored(awaiting).AbsoluteExpiresAtMS + 5;
  ASSERT_FALSE(broker->DenyLocal(awaiting, AtMS(late)));
  const Record r = Stored(awaiting);
  EXPECT_EQ(r.State, kDenied);
  EXPECT_EQ(r.Version, 3u);
  EXPECT_EQ(r.UpdatedAtMS, late);
}

TEST_F(BrokerTest, RevokeTerminalUnknownAndEarlierClock) {
  const AttachmentID id = RedeemedAt(kStartMS + 100);
  ASSERT_FALSE(broker->Revoke(id, AtMS(kStartMS + 50)));
  const Record r = Stored(id);
  EXPECT_EQ(r.State, kRevoked);
  EXPECT_EQ(r.Version, 3u);
  EXPECT_EQ(r.UpdatedAtMS, kStartMS + 101);
  const auto generation = Generation(id);
  EXPECT_FALSE(broker->Revoke(id, AtMS(kStartMS + 200)));
  EXPECT_EQ(Generation(id), generation);
  EXPECT_ERROR(broker->Revoke(AttachmentID{9}, AtMS(kStartMS)), ErrAttachmentUnavailable);
  EXPECT_ERROR(broker->Revoke(id, Instant{}), ErrAttachmentUnavailable);
  auto [status, found] = broker->StatusLocal(id);
  EXPECT_TRUE(found);
  EXPECT_EQ(status, r);
}

TEST_F(BrokerTest, ExpiryDeadlines) {
  const Descriptor issued = IssueAt(kStartMS);
  auto early = broker->ExpireAttachment(IDOf(issued), AtMS(issued.RedeemByMS - 1));
  EXPECT_FALSE(early.Expired);
  EXPECT_FALSE(early.Err) << early.Err;
  auto due = broker->ExpireAttachment(IDOf(issued), AtMS(issued.RedeemByMS));
  EXPECT_TRUE(due.Expired);
  EXPECT_EQ(Stored(IDOf(issued)).State, kExpired);
  EXPECT_EQ(Stored(IDOf(issued)).Version, 2u);
  const auto generation = Generation(IDOf(issued));
  EXPECT_TRUE(broker->ExpireAttachment(IDOf(issued), AtMS(issued.RedeemByMS + 5)).Expired);
  EXPECT_EQ(Generation(IDOf(issued)), generation);

  const AttachmentID awaiting = RedeemedAt(kStartMS);
  const Record r = Stored(awaiting);
  EXPECT_FALSE(broker->ExpireAttachment(awaiting, AtMS(r.RedeemByMS + 1)).Expired);
  EXPECT_FALSE(broker->ExpireAttachment(awaiting, AtMS(r.AbsoluteExpiresAtMS - 1)).Expired);
  EXPECT_TRUE(broker->ExpireAttachment(awaiting, AtMS(r.AbsoluteExpiresAtMS)).Expired);

  EXPECT_ERROR(broker->ExpireAttachment(AttachmentID{}, AtMS(kStartMS)).Err, ErrExpiryRejected);
  EXPECT_ERROR(broker->ExpireAttachment(AttachmentID{3}, AtMS(kStartMS)).Err,
               ErrAttachmentUnavailable);
  EXPECT_ERROR(broker->ExpireAttachments(Instant{}).Err, ErrExpiryTime);
}

TEST_F(BrokerTest, ExpiryPassExpiresOnlyWhatIsDue) {
  const Descriptor a = IssueAt(kStartMS);
  const Descriptor b = IssueAt(kStartMS + 1000);
  const AttachmentBearer c = AuthorizedAt(kStartMS);
  auto [count, err] = broker->Expire(AtMS(a.RedeemByMS));
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(count, 1u);
  auto pass = broker->ExpireAttachments(AtMS(c.AbsoluteExpiresAtMS));
  EXPECT_FALSE(pass.Err) << pass.Err;
  std::sort(pass.Expired.begin(), pass.Expired.end());
  std::vector<AttachmentID> want{IDOf(b), IDOf(c)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pass.Expired, want);
}

TEST_F(BrokerTest, TerminalTransitionContention) {
  // Every write conflicts and the stored record never changes.
  const AttachmentID id = RedeemedAt(kStartMS);
  hooked->casCalls = 0;
  hooked->beforeCAS = [](std::uint64_t, const Record&) { return errCASConflict; };
  EXPECT_ERROR(broker->Revoke(id, AtMS(kStartMS + 5)), ErrTerminalContention);
  EXPECT_EQ(hooked->casCalls, kMaxTerminalAttempts);
  EXPECT_EQ(Stored(id).State, kAwaitingLocal);

  // A conflict whose reconciliation finds the record already ended succeeds.
  Record denied = Stored(id);
  denied.State = kDenied;
  denied.Version = 3;
  hooked->beforeCAS = [&](std::uint64_t, const Record&) {
    hooked->beforeCAS = nullptr;
    base::Error err = VaultPersistence(store).CompareAndSwap(2, denied);
    return err ? err : errCASConflict;
  };
  EXPECT_FALSE(broker->Revoke(id, AtMS(kStartMS + 6)));
  EXPECT_EQ(Stored(id), denied);
  EXPECT_EQ(broker->StatusLocal(id).first, denied);
}

TEST_F(BrokerTest, TerminalTransitionOtherErrorsPassUnchanged) {
  const AttachmentID id = RedeemedAt(kStartMS);
  const base::Error disk = base::Error::Fixed("disk full");
  hooked->beforeCAS = [&](std::uint64_t, const Record&) { return disk; };
  EXPECT_ERROR(broker->Revoke(id, AtMS(kStartMS + 5)), disk);
  EXPECT_EQ(broker->StatusLocal(id).first.State, kAwaitingLocal);
}

}  // namespace
}  // namespace cspcurl
