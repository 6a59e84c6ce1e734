// The endpoint proof's registry challenge through an authenticated
// connection client against the fake registry: one owned challenge for the
// companion, and two attempts at most when the registry does not answer.
#include <gtest/gtest.h>

#include "companion/cspcompanionrecords/installation_target_grant.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/authenticated_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

class RegistryChallengerTest : public ::testing::Test, protected cspregistryv2::authenticatedWorld {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Start());
    connection = Issue();
    auto made = cspregistryv2::NewAuthenticatedConnectionClient(connection.Connection, trustStore,
                                                                connection.Trust);
    ASSERT_TRUE(made) << made.error();
    challenger = ClientChallenger(*made);
  }
  base::Result<cspregistryv2::IdentityChallenge> Challenge() {
    const cspidentity::Binding& companion = producer.Companion;
    auto prepared = challenger->Prepare(companion.Realm, "rendezvous_endpoint", companion.PublicID,
                                        CompanionKey(), companion);
    if (!prepared) return base::Fail(prepared.error());
    return challenger->Execute(base::Context::Background(), *prepared);
  }

  cspconnectioninfo::ProducedConnection connection;
  std::shared_ptr<RegistryChallenger> challenger;
};

TEST_F(RegistryChallengerTest, AnOwnedChallengeForTheCompanionsEndpoint) {
  auto challenge = ASSERT_VALUE(Challenge());
  EXPECT_EQ(challenge.Action, "rendezvous_endpoint");
  EXPECT_EQ(challenge.PublicID, producer.Companion.PublicID);
  EXPECT_EQ(challenge.Audience, "registry.test");
  EXPECT_GT(challenge.ExpiresAtMS, kAuthT0);
}

TEST_F(RegistryChallengerTest, ARegistryThatDoesNotAnswerIsTriedTwice) {
  registry.ClearConnections();
  registry.SetFault({testkit::RegistryFault::kNoAnswer});
  EXPECT_FALSE(Challenge());
  EXPECT_TRUE(registry.WaitForConnections(2));
  EXPECT_EQ(registry.Connections().size(), 2u);
}

}  // namespace
}  // namespace cspcompanionrecords
