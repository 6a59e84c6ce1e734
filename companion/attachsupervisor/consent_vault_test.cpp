// The consent authority against the real vault in a scratch folder: commit
// and apply failures, a companion killed right after the consent commit, and
// Authorize racing Deny on one attachment.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/consent_authority.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using testing_util::AwaitingAttachment;
using testing_util::FullRequest;
using testing_util::MinimalRequest;
using testing_util::SampleAttachmentID;
using testing_util::SampleBoot;
using VaultPeer = cspsupervisor::VaultPersistenceTestPeer;

constexpr const char* kChildEnv = "QS_CONSENT_KILLED_CHILD_VAULT";
const base::Error kInjected = base::Error::Fixed("injected vault commit failure");

std::optional<base::Bytes> StoredConsent(const cspvault::Store& store, const AttachmentID& id,
                                         const BootGeneration& boot) {
  auto [record, found] = store.Get(cspsupervisor::consentRecordID(id, boot));
  if (!found) return std::nullopt;
  const base::ByteView v = record.Plaintext.view();
  return base::Bytes(v.begin(), v.end());
}

bool StoredDenial(const cspvault::Store& store, const AttachmentID& id, std::string_view reason,
                  base::WallTime at) {
  auto audit = cspsupervisor::encodeVaultAudit(
      {id.bytes(), std::string(cspsupervisor::kAuditDenied), std::string(reason), at}, Hash32{});
  EXPECT_TRUE(audit) << audit.error();
  return audit && store.Get(audit->ID).second;
}

class ConsentVaultTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    authority = NewLocalConsentAuthority(*persistence);
  }
  std::unique_ptr<LocalConsentAuthority> authority;
};

TEST_F(ConsentVaultTest, ACommitFailureLeavesTheAttachmentAwaitingItsY) {
  auto a = AwaitingAttachment();
  VaultPeer::InterceptCommits(*persistence, [](const cspvault::Transaction&,
                                               const VaultPeer::CommitFn&) { return kInjected; });
  EXPECT_RESULT_ERROR(authority->Authorize(a.get(), FullRequest()), kInjected);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
  EXPECT_FALSE(StoredConsent(store, a->ID, a->BootGeneration));

  VaultPeer::InterceptCommits(
      *persistence,
      [](const cspvault::Transaction& tx, const VaultPeer::CommitFn& next) { return next(tx); });
  auto granted = authority->Authorize(a.get(), FullRequest());
  ASSERT_TRUE(granted) << granted.error();
  auto prepared = prepareConsent(AwaitingAttachment().get(), FullRequest());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(StoredConsent(store, a->ID, a->BootGeneration), prepared->Encoded);
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
}

TEST_F(ConsentVaultTest, AnApplyFailureAfterTheCommitIsReportedAndARetryRefused) {
  auto a = AwaitingAttachment();
  auto result = authority->authorizeWithApply(
      a.get(), [](const cspsupervisor::EffectiveConsent&) { return kInjected; }, MinimalRequest());
  EXPECT_RESULT_ERROR(result, ErrConsentCommittedRecovery);
  EXPECT_EQ(testkit::ErrorOf(result).Message(), "consent committed; attachment requires recovery");
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
  EXPECT_TRUE(StoredConsent(store, a->ID, a->BootGeneration));

  // The record of this attachment and boot is durable: the vault refuses a
  // second one, and the attachment still awaits its Y.
  EXPECT_RESULT_ERROR(authority->Authorize(a.get(), MinimalRequest()),
                      cspsupervisor::ErrConsentExists);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
}

TEST_F(ConsentVaultTest, ADenialIsDurableBeforeTheAttachmentMoves) {
  auto a = AwaitingAttachment();
  const base::WallTime at = base::WallTime::FromUnixMillis(1750000000456);
  VaultPeer::InterceptCommits(*persistence, [](const cspvault::Transaction&,
                                               const VaultPeer::CommitFn&) { return kInjected; });
  EXPECT_ERROR(authority->Deny(a.get(), "declined locally", at), kInjected);
  EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
  VaultPeer::InterceptCommits(
      *persistence,
      [](const cspvault::Transaction& tx, const VaultPeer::CommitFn& next) { return next(tx); });
  ASSERT_FALSE(authority->Deny(a.get(), "declined locally", at));
  EXPECT_EQ(a->State(), AttachmentState::kDenied);
  EXPECT_TRUE(StoredDenial(store, a->ID, "declined locally", at));
  EXPECT_FALSE(StoredConsent(store, a->ID, a->BootGeneration));
}

// The child's half: authorize over a new vault at the folder the parent
// names and die by SIGKILL as soon as the consent commit is on disk.
TEST(ConsentVaultKill, ChildKilledAfterTheConsentCommit) {
  const char* root = std::getenv(kChildEnv);
  if (root == nullptr) GTEST_SKIP() << "run by AConsentCommittedBeforeAKillIsDurable";
  auto store = cspvault::Store::Create(root, cspsupervisor::testing_util::kPassphrase,
                                       base::WallTime::FromUnixMillis(1700000000000), {});
  ASSERT_TRUE(store) << store.error();
  auto persistence = cspsupervisor::NewVaultPersistence(*store);
  ASSERT_TRUE(persistence) << persistence.error();
  VaultPeer::InterceptCommits(**persistence,
                              [](const cspvault::Transaction& tx, const VaultPeer::CommitFn& next) {
                                base::Error err = next(tx);
                                if (!err) ::kill(::getpid(), SIGKILL);
                                return err;
                              });
  auto authority = NewLocalConsentAuthority(**persistence);
  auto a = AwaitingAttachment();
  auto result = authority->Authorize(a.get(), FullRequest());
  ADD_FAILURE() << "still running after the consent commit";
}

TEST(ConsentVaultKill, AConsentCommittedBeforeAKillIsDurable) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  ASSERT_TRUE(testkit::RunTestKilledInChild("ConsentVaultKill.ChildKilledAfterTheConsentCommit",
                                            kChildEnv, root));

  auto store = cspvault::Store::Open(root, cspsupervisor::testing_util::kPassphrase, {});
  ASSERT_TRUE(store) << store.error();
  auto prepared = prepareConsent(AwaitingAttachment().get(), FullRequest());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(StoredConsent(*store, SampleAttachmentID(), SampleBoot()), prepared->Encoded);
  auto audit = cspsupervisor::encodeVaultAudit(prepared->Audit, prepared->Hash);
  ASSERT_TRUE(audit) << audit.error();
  EXPECT_TRUE(store->Get(audit->ID).second);

  // The reopened companion knows the consent: a second one is refused.
  auto persistence = cspsupervisor::NewVaultPersistence(*store);
  ASSERT_TRUE(persistence) << persistence.error();
  auto authority = NewLocalConsentAuthority(**persistence);
  auto a = AwaitingAttachment();
  EXPECT_RESULT_ERROR(authority->Authorize(a.get(), FullRequest()),
                      cspsupervisor::ErrConsentExists);
  persistence->reset();
  ASSERT_FALSE(store->Close());
}

// Authorize and Deny race on one attachment, many times over: exactly one
// wins each time, and what the vault holds is what memory says. A hang is a
// failure, not a stuck run.
TEST_F(ConsentVaultTest, AuthorizeAgainstDenyExactlyOneWins) {
  constexpr int kRounds = 40;
  const base::WallTime deniedAt = base::WallTime::FromUnixMillis(1750000000789);
  int authorized = 0;
  int denied = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto a = AwaitingAttachment(
        AttachmentID(testing_util::Filled<32>(static_cast<std::uint8_t>(round + 1))));
    std::latch start(2);
    auto authorize = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return authority->Authorize(a.get(), MinimalRequest());
    });
    auto deny = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return authority->Deny(a.get(), "declined", deniedAt);
    });
    if (authorize.wait_for(30s) != std::future_status::ready ||
        deny.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "Authorize or Deny did not return within 30 s";
      std::fflush(nullptr);
      std::abort();
    }
    auto granted = authorize.get();
    base::Error refused = deny.get();
    ASSERT_NE(granted.has_value(), !refused) << "exactly one must win";
    const auto stored = StoredConsent(store, a->ID, a->BootGeneration);
    const bool denialStored = StoredDenial(store, a->ID, "declined", deniedAt);
    if (granted) {
      ++authorized;
      EXPECT_ERROR(refused, ErrLocalDenial);
      EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
      ASSERT_TRUE(stored);
      EXPECT_EQ(cspsupervisor::consentRecordDigest(*stored), a->Consent()->ConsentRecordHash);
      EXPECT_EQ(a->Consent()->ConsentRecordHash, granted->ConsentRecordHash);
      EXPECT_FALSE(denialStored);
    } else {
      ++denied;
      EXPECT_RESULT_ERROR(granted, ErrConsentNotPending);
      EXPECT_EQ(a->State(), AttachmentState::kDenied);
      EXPECT_FALSE(stored);
      EXPECT_TRUE(denialStored);
    }
  }
  EXPECT_EQ(authorized + denied, kRounds);
}

}  // namespace
}  // namespace attachsupervisor
