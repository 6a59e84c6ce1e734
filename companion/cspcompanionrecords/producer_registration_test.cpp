#include "companion/cspcompanionrecords/producer_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/challenge_failure.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

using cspregistryv2::authenticatedWorld;

class ProducerRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(world_.Start());
    services_.trustStore = world_.trustStore;
    services_.authority = std::make_shared<std::mutex>();
    services_.readIdentity = [this]() -> base::Result<CompanionIdentityMaterial> {
      const int call = ++identityReads_;
      if (failIdentityFromRead_ != 0 && call >= failIdentityFromRead_)
        return base::Fail("companion identity record does not decode");
      return CompanionIdentityMaterial{base::SecretBytes(world_.CompanionKey()), storedBinding_};
    };
    services_.sample = [this]() -> base::Result<issuanceSample> {
      return issuanceSample{authenticatedWorld::AtMS(world_.wallMS.load()),
                            authenticatedWorld::BootNow()};
    };
    storedBinding_ = world_.producer.Companion;
    authority_ = std::make_unique<producerAuthority>(base::Context::Background(), services_);
  }

  // Connections by operation, once `total` have finished (the fake records a
  // connection when it has closed its side, which may follow the answer).
  std::map<std::string, int> Operations(std::size_t total) {
    EXPECT_TRUE(world_.registry.WaitForConnections(total));
    std::map<std::string, int> out;
    for (const auto& c : world_.registry.Connections()) ++out[c.operation];
    return out;
  }

  base::Error Require(const registeredProducerBinding& token) {
    std::lock_guard lock(*services_.authority);
    return authority_->requireProducerRegistrationLocked(
        token, world_.producer.Trust, authenticatedWorld::AtMS(world_.wallMS.load()),
        authenticatedWorld::BootNow());
  }

  authenticatedWorld world_;
  producerRegistrationServices services_;
  cspidentity::Binding storedBinding_;
  std::atomic<int> identityReads_{0};
  int failIdentityFromRead_ = 0;  // 0: never
  std::unique_ptr<producerAuthority> authority_;
};

TEST_F(ProducerRegistrationTest, HeldBindingRegistersWithOneLookupAndNoCommit) {
  world_.registry.AddBinding(world_.producer.Companion);
  auto token = ASSERT_VALUE(
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust));
  EXPECT_FALSE(base::crypto::IsAllZero(token.producerRegistrationToken));
  const auto ops = Operations(2);
  EXPECT_EQ(ops.count("lookup") ? ops.at("lookup") : 0, 1);
  EXPECT_EQ(ops.count("commit"), 0u);
  EXPECT_FALSE(Require(token));
  EXPECT_EQ(authority_->producerUseCount(), 0);
}

TEST_F(ProducerRegistrationTest, UnknownBindingIsCommittedOnce) {
  auto token = ASSERT_VALUE(
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust));
  const auto ops = Operations(4);
  EXPECT_EQ(ops.at("lookup"), 1);  // the refusal stops the lookup at once
  EXPECT_EQ(ops.at("commit"), 1);
  EXPECT_EQ(ops.at("challenge"), 2);
  EXPECT_FALSE(Require(token));
}

TEST_F(ProducerRegistrationTest, UnconfirmedCommitsAndNoMatchAreRejected) {
  world_.registry.SetFault({testkit::RegistryFault::kUnavailable, {}, 0, "commit"});
  auto got =
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust);
  EXPECT_RESULT_ERROR(got, ErrProducerRegistrationRejected);
  const auto ops = Operations(7);
  EXPECT_EQ(ops.at("commit"), 2);
  EXPECT_EQ(ops.at("lookup"), 2);
}

TEST_F(ProducerRegistrationTest, CommitChallengeRefusedAtPreparationCarriesPrepare) {
  // Reads: the identity check, the lookup's challenge, its signature, then
  // the commit's challenge, which finds the record undecodable.
  failIdentityFromRead_ = 4;
  auto got =
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kRegistrationChallengeUnavailableText);
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(got.error()), "prepare");
  EXPECT_EQ(Operations(2).count("commit"), 0u);
}

TEST_F(ProducerRegistrationTest, RefusedBeforeTheRegistrySeesAConnection) {
  EXPECT_RESULT_ERROR(authority_->registerProducerCompanion(
                          base::Context::Background(), cspconnectioninfo::VerifiedProducerTrust()),
                      ErrProducerRegistrationUnavailable);
  storedBinding_ = world_.Agent();
  EXPECT_RESULT_ERROR(
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust),
      ErrProducerIdentityMismatch);
  failIdentityFromRead_ = 1;
  EXPECT_RESULT_ERROR(
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust),
      ErrProducerIdentityMismatch);
  EXPECT_TRUE(world_.registry.Connections().empty());
  // No request was read either: an answered one is read before its answer.
  EXPECT_FALSE(world_.registry.WaitForRequests(1, std::chrono::milliseconds(0)));
  EXPECT_EQ(authority_->producerUseCount(), 0);
}

TEST_F(ProducerRegistrationTest, CommitChallengeFailureCarriesTheClientsStage) {
  // Every challenge is answered "unavailable": the lookup's failure only means
  // "not found"; the commit's surfaces with the stage the client named.
  world_.registry.SetFault({testkit::RegistryFault::kUnavailable, {}, 0, "challenge"});
  auto got =
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kRegistrationChallengeUnavailableText);
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(got.error()), "signed_status");
  const auto ops = Operations(4);
  EXPECT_EQ(ops.at("challenge"), 4);  // two executions for each
  EXPECT_EQ(ops.count("lookup") + ops.count("commit"), 0u);
}

TEST_F(ProducerRegistrationTest, ASecondRegistrationMakesTheFirstTokenUnknown) {
  world_.registry.AddBinding(world_.producer.Companion);
  auto first = ASSERT_VALUE(
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust));
  auto second = ASSERT_VALUE(
      authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust));
  EXPECT_ERROR(Require(first), ErrProducerRegistrationInvalid);
  EXPECT_FALSE(Require(second));
  EXPECT_ERROR(Require(registeredProducerBinding{}), ErrProducerRegistrationInvalid);
  // Another producer trust (another bundle revision: another authority).
  {
    std::lock_guard lock(*services_.authority);
    EXPECT_ERROR(authority_->requireProducerRegistrationLocked(
                     second, world_.Producer(2).Trust,
                     authenticatedWorld::AtMS(world_.wallMS.load()), authenticatedWorld::BootNow()),
                 ErrProducerRegistrationInvalid);
  }
  authority_->Close();
  EXPECT_ERROR(Require(second), ErrProducerRegistrationInvalid);
}

TEST_F(ProducerRegistrationTest, ProducerUseCounting) {
  auto caller = base::WithCancel(base::Context::Background());
  auto use = ASSERT_VALUE(authority_->beginProducerUse(caller.ctx));
  auto other = ASSERT_VALUE(authority_->beginProducerUse(base::Context::Background()));
  EXPECT_EQ(authority_->producerUseCount(), 2);
  EXPECT_TRUE(authority_->producerRegistrationOpen(caller.ctx));
  caller.cancel();  // the caller's end ends its use context
  EXPECT_TRUE(use.ctx.Done());
  EXPECT_FALSE(other.ctx.Done());
  EXPECT_FALSE(authority_->producerRegistrationOpen(caller.ctx));
  use.release();
  use.release();
  EXPECT_EQ(authority_->producerUseCount(), 1);
  // An ended caller leaves the count as it was.
  EXPECT_RESULT_ERROR(authority_->beginProducerUse(caller.ctx), ErrProducerRegistrationUnavailable);
  EXPECT_EQ(authority_->producerUseCount(), 1);
  other.release();
  authority_->Close();
  EXPECT_RESULT_ERROR(authority_->beginProducerUse(base::Context::Background()),
                      ErrProducerRegistrationUnavailable);
  EXPECT_EQ(authority_->producerUseCount(), 0);
  EXPECT_FALSE(authority_->producerRegistrationOpen(base::Context::Background()));
}

TEST_F(ProducerRegistrationTest, CloseCancelsAStalledExchange) {
  world_.registry.SetFault({testkit::RegistryFault::kStall});
  base::Result<registeredProducerBinding> got = base::Fail("not run");
  std::thread registering([&] {
    got = authority_->registerProducerCompanion(base::Context::Background(), world_.producer.Trust);
  });
  ASSERT_TRUE(world_.registry.WaitForRequests(1));
  authority_->Close();  // returns once the stalled exchange has ended
  registering.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(authority_->producerUseCount(), 0);
}

TEST_F(ProducerRegistrationTest, CompanionChallengePreparedAndExecuted) {
  auto client = ASSERT_VALUE(
      cspregistryv2::NewAuthenticatedProducerClient(world_.trustStore, world_.producer.Trust));
  const cspidentity::Binding& companion = world_.producer.Companion;
  auto prepared = ASSERT_VALUE(
      prepareCompanionChallenge(client.get(), cspregistryv2::kActionLookup, companion, services_));
  auto challenge = ASSERT_VALUE(
      executeProducerChallengeResult(base::Context::Background(), client.get(), &prepared));
  EXPECT_EQ(Operations(1).at("challenge"), 1);

  EXPECT_RESULT_ERROR(prepareCompanionChallenge(client.get(), cspregistryv2::kActionLookup,
                                                world_.Agent(), services_),
                      ErrCompanionChallengeIdentity);
  EXPECT_RESULT_ERROR(
      prepareCompanionChallenge(nullptr, cspregistryv2::kActionLookup, companion, services_),
      ErrCompanionChallengeIdentity);
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_RESULT_ERROR(executeProducerChallengeResult(ended.ctx, client.get(), &prepared),
                      ErrProducerChallengeUnavailable);
  EXPECT_EQ(Operations(1).at("challenge"), 1);
}

TEST(ProducerRegistrationStage, ChallengeFailureStages) {
  const base::Error unknown = newProducerRegistrationChallengeFailure("bogus");
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(unknown), "");
  EXPECT_EQ(unknown.Message(), "portable Companion Registry registration challenge unavailable");
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(base::Error()), "");
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(base::Error::New("plain")), "");
  // Seven wrappings are looked through; the eighth error is the last one looked at.
  base::Error wrapped = newProducerRegistrationChallengeFailure("response_http_roundtrip_tls");
  for (int i = 0; i < 7; ++i) wrapped = base::Wrap(wrapped, "outer");
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(wrapped), "response_http_roundtrip_tls");
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(base::Wrap(wrapped, "outer")), "");

  // The commit's failure for a challenge error: its stage, else "transport".
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(
                registrationChallengeFailureOf(base::Error::New("no stage"))),
            "transport");
  EXPECT_EQ(ProducerRegistrationChallengeFailureStage(registrationChallengeFailureOf(
                cspregistryv2::newChallengeFailure("signed_status", base::Error()))),
            "signed_status");
}

TEST(CompanionChallenge, ExecuteAndPrepareRefusals) {
  EXPECT_RESULT_ERROR(executeProducerChallengeResult(base::Context::Background(), nullptr, nullptr),
                      ErrProducerChallengeUnavailable);
  producerRegistrationServices none;
  EXPECT_RESULT_ERROR(prepareCompanionChallenge(nullptr, "lookup", cspidentity::Binding(), none),
                      ErrCompanionChallengeIdentity);
}

}  // namespace
}  // namespace cspcompanionrecords
