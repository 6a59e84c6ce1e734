#include "companion/cspstartapi/supervisor_authorizer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspstartapi/supervisor_authorizer_testing.h"
#include "testkit/error_assert.h"

namespace cspstartapi {
namespace {

using attachsupervisor::CompanionSupervisorTestPeer;
using attachsupervisor::testing_util::CompleteConsent;
using attachsupervisor::testing_util::Filled;
using Peer = SupervisorAuthorizerTestPeer;

class SupervisorAuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consent, &journal, 1, nullptr,
        &loader, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    ASSERT_FALSE(sup->Start());
    auto a = NewSupervisorAuthorizer(sup.get());
    ASSERT_TRUE(a) << a.error();
    auth = std::move(*a);
  }
  // Attachment `id` connected with `c`; its application binding.
  linkapi::ApplicationBinding Serve(std::uint8_t id,
                                    const cspsupervisor::EffectiveConsent& c = CompleteConsent()) {
    CompanionSupervisorTestPeer::Serve(*sup, id, c);
    linkapi::ApplicationBinding b;
    b.AttachmentID = Filled<32>(id);
    b.GrantVersion = c.GrantVersion;
    b.EffectiveGrantHash = c.GrantHash;
    b.BootGeneration = sup->BootGeneration().bytes();
    b.ChannelSlotID = Filled<32>(id);
    b.ChannelGeneration = 1;
    return b;
  }
  void NewBoot() {
    ASSERT_FALSE(sup->EmergencyStop("local_runtime_stop"));
    ASSERT_FALSE(sup->Start());
  }

  const base::WallTime now = base::WallTime::FromUnixMillis(1750000000000);
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::NullJournalPersistence journal;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  std::unique_ptr<SupervisorAuthorizer> auth;
};

TEST_F(SupervisorAuthorizerTest, SameBindingSameHandleAndContext) {
  const auto binding = Serve(1);
  auto h1 = ASSERT_VALUE(auth->BindApplication(binding, now));
  auto h2 = ASSERT_VALUE(auth->BindApplication(binding, now));
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(Peer::Bindings(*auth), 1u);

  auto ctx = ASSERT_VALUE(auth->Resolve(h1, now));
  const auto c = CompleteConsent();
  EXPECT_EQ(ctx.AttachmentID, Filled<32>(1));
  EXPECT_EQ(ctx.GrantVersion, c.GrantVersion);
  EXPECT_EQ(ctx.ConsentRecordHash, c.ConsentRecordHash);
  EXPECT_EQ(ctx.AllowedCapabilities, c.Capabilities);
  EXPECT_FALSE(validateContext(ctx, now));

  // Another authorizer (another key) gives another handle.
  auto other = ASSERT_VALUE(NewSupervisorAuthorizer(sup.get()));
  EXPECT_NE(ASSERT_VALUE(other->BindApplication(binding, now)), h1);
}

TEST_F(SupervisorAuthorizerTest, HandleOfAnotherBootIsUnavailable) {
  const auto first = Serve(1);
  auto h = ASSERT_VALUE(auth->BindApplication(first, now));
  ASSERT_NO_FATAL_FAILURE(NewBoot());
  const auto second = Serve(1);
  ASSERT_NE(first.BootGeneration, second.BootGeneration);
  EXPECT_RESULT_ERROR(auth->Resolve(h, now), ErrHandleUnavailable);
  // The old binding no longer matches the supervisor.
  EXPECT_RESULT_ERROR(auth->BindApplication(first, now), ErrBindingNotCurrent);
  auto h2 = ASSERT_VALUE(auth->BindApplication(second, now));
  EXPECT_NE(h2, h);
  EXPECT_TRUE(auth->Resolve(h2, now));
  // Any current connection of the attachment revalidates.
  const auto c = CompleteConsent();
  EXPECT_TRUE(auth->Revalidate(first.AttachmentID, c.GrantVersion, c.ConsentRecordHash, now));
}

// The supervisor is held exclusively so that Bind waits inside its
// snapshot, with its intent recorded; Unbind then wins.
TEST_F(SupervisorAuthorizerTest, UnbindDuringBindCancelsIt) {
  Serve(1);
  const AttachmentHandle h = Filled<32>(0x77);
  std::unique_lock hold(CompanionSupervisorTestPeer::Lock(*sup));
  auto bind = std::async(std::launch::async, [&] {
    return auth->Bind(h, attachsupervisor::AttachmentID(Filled<32>(1)), now);
  });
  while (!Peer::BindPending(*auth, h)) std::this_thread::yield();
  EXPECT_ERROR(auth->Bind(h, attachsupervisor::AttachmentID(Filled<32>(1)), now), ErrBindPending);
  auth->Unbind(h);
  hold.unlock();
  EXPECT_ERROR(bind.get(), ErrBindCancelled);
  EXPECT_FALSE(Peer::Bound(*auth, h));
  EXPECT_FALSE(Peer::BindPending(*auth, h));
  EXPECT_RESULT_ERROR(auth->Resolve(h, now), ErrHandleUnavailable);
}

TEST_F(SupervisorAuthorizerTest, ExpiryFollowsBoundedConsent) {
  struct Case {
    const char* name;
    std::string lifetime;
    std::int64_t expiresInMS;
    std::int64_t wantMS;  // -1: refused
  };
  const Case cases[] = {
      {"bounded, 60 s", "bounded", 60000, 60000},
      {"bounded, an hour", "bounded", 3600000, 300000},
      {"until revocation", "until_local_revocation", 0, 300000},
      {"bounded, expired", "bounded", 0, -1},
  };
  std::uint8_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto consentOf = CompleteConsent();
    consentOf.Lifetime = c.lifetime;
    consentOf.AuthorizationExpiry =
        c.expiresInMS ? *now.Add(std::chrono::milliseconds(c.expiresInMS)) : now;
    auto binding = Serve(id++, consentOf);
    auto h = auth->BindApplication(binding, now);
    if (c.wantMS < 0) {
      EXPECT_RESULT_ERROR(h, ErrAuthorizationExpired);
      continue;
    }
    ASSERT_TRUE(h) << h.error();
    auto ctx = ASSERT_VALUE(auth->Resolve(*h, now));
    EXPECT_EQ(ctx.ExpiresAt, *now.Add(std::chrono::milliseconds(c.wantMS)));
  }
}

TEST_F(SupervisorAuthorizerTest, RefusalsTable) {
  const auto good = Serve(1);
  struct Case {
    const char* name;
    void (*mutate)(linkapi::ApplicationBinding&);
    base::Error want;
  };
  const Case cases[] = {
      {"channel generation 0", [](linkapi::ApplicationBinding& b) { b.ChannelGeneration = 0; },
       ErrBindingRejected},
      {"zero slot", [](linkapi::ApplicationBinding& b) { b.ChannelSlotID = {}; },
       ErrBindingRejected},
      {"zero grant hash", [](linkapi::ApplicationBinding& b) { b.EffectiveGrantHash = {}; },
       ErrBindingRejected},
      {"other grant version", [](linkapi::ApplicationBinding& b) { b.GrantVersion = 2; },
       ErrBindingNotCurrent},
      {"other grant hash", [](linkapi::ApplicationBinding& b) { b.EffectiveGrantHash[0] ^= 1; },
       ErrBindingNotCurrent},
      {"unknown attachment", [](linkapi::ApplicationBinding& b) { b.AttachmentID = Filled<32>(9); },
       ErrBindingNotCurrent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good;
    c.mutate(b);
    EXPECT_RESULT_ERROR(auth->BindApplication(b, now), c.want);
  }
  EXPECT_RESULT_ERROR(auth->BindApplication(good, base::WallTime()), ErrBindingRejected);
  EXPECT_ERROR(auth->Bind(AttachmentHandle{}, attachsupervisor::AttachmentID(Filled<32>(1)), now),
               ErrHandleRejected);

  // A handle bound to one attachment cannot be moved to another.
  const AttachmentHandle h = Filled<32>(0x55);
  Serve(2);
  ASSERT_FALSE(auth->Bind(h, attachsupervisor::AttachmentID(Filled<32>(1)), now));
  EXPECT_ERROR(auth->Bind(h, attachsupervisor::AttachmentID(Filled<32>(2)), now),
               ErrHandleSubstitution);

  const auto c = CompleteConsent();
  auto otherHash = c.ConsentRecordHash;
  otherHash[0] ^= 1;
  EXPECT_RESULT_ERROR(auth->Revalidate(good.AttachmentID, c.GrantVersion, otherHash, now),
                      ErrAuthorizationChangedAttachment);
  EXPECT_RESULT_ERROR(auth->Revalidate(good.AttachmentID, 2, c.ConsentRecordHash, now),
                      ErrAuthorizationChangedAttachment);

  // Close forgets every binding.
  auth->Close();
  EXPECT_RESULT_ERROR(auth->Resolve(h, now), ErrHandleUnavailable);
  EXPECT_FALSE(auth->BindApplication(good, now));
}

}  // namespace
}  // namespace cspstartapi
