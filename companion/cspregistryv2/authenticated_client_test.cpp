// The authenticated client constructors and their trust contexts over a real
// registry trust store in a temporary vault.
#include "companion/cspregistryv2/authenticated_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "companion/cspregistryv2/authenticated_testing.h"
#include "companion/cspregistryv2/client_authority_record.h"
#include "companion/cspregistryv2/client_trust.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

class AuthenticatedClientTest : public testing::Test, protected authenticatedWorld {
 protected:
  void SetUp() override { ASSERT_FALSE(Start()); }
};

TEST_F(AuthenticatedClientTest, ClientsStopOnceANewerAuthorityIsInstalled) {
  auto connection = Issue();
  auto connectionClient =
      NewAuthenticatedConnectionClient(connection.Connection, trustStore, connection.Trust);
  ASSERT_TRUE(connectionClient) << connectionClient.error();
  auto trustClient = NewAuthenticatedClient(trustStore, connection.Trust);
  ASSERT_TRUE(trustClient) << trustClient.error();
  auto producerClient = NewAuthenticatedProducerClient(trustStore, producer.Trust);
  ASSERT_TRUE(producerClient) << producerClient.error();

  const auto bundle = producer.Trust.RegistryBundle();
  const base::WallTime now = AtMS(wallMS.load());
  for (const auto& client : {*connectionClient, *trustClient, *producerClient}) {
    auto loaded = client->loadCurrentBundle(now);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(sameRegistryBundle(*loaded, bundle));
    EXPECT_FALSE(client->parts().trust->RequireCurrent(bundle, now));
    EXPECT_FALSE(client->parts().authority->validateAt(now));
    EXPECT_EQ(client->wallNow(), now);  // the store's clock
  }
  // A real exchange through the fixed dialer of the trust's endpoint.
  auto proof = CompanionProof(**connectionClient, connection.Trust);
  EXPECT_TRUE(proof) << proof.error();

  // Another component installs a newer authority for the same scope.
  ASSERT_TRUE(trustStore->InstallProducerVerified(Producer(2).Trust));
  for (const auto& client : {*connectionClient, *trustClient}) {
    EXPECT_RESULT_ERROR(client->parts().trust->Load(now), ErrAuthorityUnavailable);
    EXPECT_ERROR(client->parts().trust->RequireCurrent(bundle, now), ErrAuthorityChanged);
    EXPECT_ERROR(client->parts().authority->validateAt(now), ErrAuthenticatedAuthorityChanged);
    EXPECT_FALSE(client->loadCurrentBundle(now));
  }
  const auto& p = *producerClient;
  EXPECT_RESULT_ERROR(p->parts().trust->Load(now), ErrProducerAuthorityUnavailable);
  EXPECT_ERROR(p->parts().trust->RequireCurrent(bundle, now), ErrProducerAuthorityChanged);
  EXPECT_ERROR(p->parts().authority->validateAt(now), ErrAuthenticatedAuthorityChanged);
}

TEST_F(AuthenticatedClientTest, ConnectionFreshnessEndsTheConnectionClient) {
  auto connection = Issue();
  auto client =
      NewAuthenticatedConnectionClient(connection.Connection, trustStore, connection.Trust);
  ASSERT_TRUE(client) << client.error();
  wallMS = connection.Trust.ConnectionExpiresAtMS() + 1;
  EXPECT_RESULT_ERROR((*client)->parts().trust->Load(AtMS(wallMS)), ErrAuthorityUnavailable);
  EXPECT_TRUE((*client)->parts().authority->requireFresh(AtMS(wallMS), BootNow()));
}

TEST_F(AuthenticatedClientTest, RolesDecideTheConnectionBuilderOnly) {
  auto connection = Issue();
  for (std::string role : {"qs-relay", ""}) {
    auto bent = cci::VerifiedTrustTestPeer::WithProductRole(connection.Trust, role);
    EXPECT_RESULT_ERROR(NewAuthenticatedConnectionClient(connection.Connection, trustStore, bent),
                        ErrAuthenticatedConnectionClientUnavailable)
        << role;
    // Without a connection the role is not looked at.
    EXPECT_TRUE(NewAuthenticatedClient(trustStore, bent)) << role;
  }
}

TEST_F(AuthenticatedClientTest, MissingStoreOrStoreTimeFailsEachBuilderWithItsText) {
  auto connection = Issue();
  EXPECT_RESULT_ERROR(
      NewAuthenticatedConnectionClient(connection.Connection, nullptr, connection.Trust),
      ErrAuthenticatedConnectionClientUnavailable);
  EXPECT_RESULT_ERROR(NewAuthenticatedClient(nullptr, connection.Trust),
                      ErrAuthenticatedClientUnavailable);
  EXPECT_RESULT_ERROR(NewAuthenticatedProducerClient(nullptr, producer.Trust),
                      ErrAuthenticatedProducerClientUnavailable);
  wallMS = 0;  // the store's clock gives the zero time
  EXPECT_RESULT_ERROR(
      NewAuthenticatedConnectionClient(connection.Connection, trustStore, connection.Trust),
      ErrAuthenticatedConnectionClientUnavailable);
  EXPECT_RESULT_ERROR(NewAuthenticatedClient(trustStore, connection.Trust),
                      ErrAuthenticatedClientUnavailable);
  EXPECT_RESULT_ERROR(NewAuthenticatedProducerClient(trustStore, producer.Trust),
                      ErrAuthenticatedProducerClientUnavailable);
  // A producer trust that is not well formed has no role.
  EXPECT_RESULT_ERROR(NewAuthenticatedProducerClient(trustStore, cci::VerifiedProducerTrust()),
                      ErrAuthenticatedProducerClientUnavailable);
}

TEST_F(AuthenticatedClientTest, TrustContextsCompareWholeBundles) {
  auto connection = Issue();
  verifiedClientTrust t(trustStore, connection.Trust);
  const auto bundle = connection.Trust.RegistryBundle();
  // The store's clock decides, whatever time is passed in.
  for (base::WallTime at : {base::WallTime(), AtMS(1), AtMS(kAuthNow)}) {
    auto loaded = t.Load(at);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_TRUE(sameRegistryBundle(**loaded, bundle));
  }
  auto otherPreferred = bundle;
  otherPreferred.PreferredKeyID = registry.OtherKeyID();
  auto reordered = bundle;
  std::swap(reordered.Keys[0], reordered.Keys[1]);
  for (const auto& b : {otherPreferred, reordered}) {
    EXPECT_FALSE(sameRegistryBundle(b, bundle));
    EXPECT_ERROR(t.RequireCurrent(b, AtMS(kAuthNow)), ErrAuthorityChanged);
  }
  EXPECT_FALSE(t.RequireCurrent(bundle, AtMS(kAuthNow)));

  verifiedProducerClientTrust p(trustStore, producer.Trust);
  EXPECT_TRUE(p.Load(AtMS(kAuthNow)));
  // The producer trust applies the time passed in.
  EXPECT_RESULT_ERROR(p.Load(base::WallTime()), ErrProducerAuthorityUnavailable);
  EXPECT_ERROR(p.RequireCurrent(bundle, base::WallTime()), ErrProducerAuthorityChanged);
  // The producer trust compares against its bundle's encoding made once: a
  // changed bundle is still refused at every call, the unchanged one accepted.
  const auto producerBundle = producer.Trust.RegistryBundle();
  auto producerOtherPreferred = producerBundle;
  producerOtherPreferred.PreferredKeyID = registry.OtherKeyID();
  auto producerReordered = producerBundle;
  std::swap(producerReordered.Keys[0], producerReordered.Keys[1]);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(p.RequireCurrent(producerBundle, AtMS(kAuthNow))) << round;
    for (const auto& b : {producerOtherPreferred, producerReordered})
      EXPECT_ERROR(p.RequireCurrent(b, AtMS(kAuthNow)), ErrProducerAuthorityChanged) << round;
  }
  // Against a prepared encoding: equal only to the bundle it was made from,
  // and a bundle that had no encoding equals none.
  const auto encoded = registryBundleEncoding(bundle);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(sameRegistryBundle(bundle, encoded));
  for (const auto& b : {otherPreferred, reordered}) EXPECT_FALSE(sameRegistryBundle(b, encoded));
  EXPECT_FALSE(sameRegistryBundle(bundle, std::optional<base::Bytes>()));
  EXPECT_RESULT_ERROR(verifiedClientTrust(nullptr, connection.Trust).Load(AtMS(kAuthNow)),
                      ErrAuthorityUnavailable);
}

// A check given the bundle's encoding made once answers as the check that
// encodes the bundle itself: for the bundle in force, for bundles that differ
// only in their preferred key or key order, and at times the trust refuses.
TEST_F(AuthenticatedClientTest, EncodedBundleChecksAnswerAsWholeBundleChecks) {
  auto connection = Issue();
  const verifiedClientTrust t(trustStore, connection.Trust);
  const verifiedProducerClientTrust p(trustStore, producer.Trust);
  const clientTrust* trusts[] = {&t, &p};
  for (const clientTrust* trust : trusts) {
    const auto own =
        trust == &t ? connection.Trust.RegistryBundle() : producer.Trust.RegistryBundle();
    auto otherPreferred = own;
    otherPreferred.PreferredKeyID = registry.OtherKeyID();
    auto reordered = own;
    std::swap(reordered.Keys[0], reordered.Keys[1]);
    for (const auto& b : {own, otherPreferred, reordered}) {
      for (base::WallTime at : {base::WallTime(), AtMS(kAuthNow)}) {
        const base::Error whole = trust->RequireCurrent(b, at);
        const base::Error encoded = trust->RequireCurrentEncoded(b, registryBundleEncoding(b), at);
        EXPECT_EQ(bool(whole), bool(encoded)) << whole.Message() << " / " << encoded.Message();
        if (whole) {
          EXPECT_TRUE(base::Is(encoded, whole)) << encoded.Message();
        }
      }
    }
    // A bundle that had no encoding equals none.
    EXPECT_TRUE(trust->RequireCurrentEncoded(own, std::nullopt, AtMS(kAuthNow)));
    EXPECT_FALSE(trust->RequireCurrentEncoded(own, registryBundleEncoding(own), AtMS(kAuthNow)));
  }
}

// A held bundle is the bundle's own judgement made once: current exactly
// where ValidateAt passes, around both edges of the preferred key's window,
// and its encoding the deterministic one.
TEST_F(AuthenticatedClientTest, HeldBundleJudgesAsTheBundle) {
  const auto bundle = producer.Trust.RegistryBundle();
  const heldRegistryBundle held(bundle);
  EXPECT_EQ(held.encoding(), registryBundleEncoding(bundle));
  const auto* preferred = &bundle.Keys[0];
  for (const auto& key : bundle.Keys)
    if (std::ranges::equal(key.KeyID.view(), bundle.PreferredKeyID.view())) preferred = &key;
  for (std::uint64_t edge : {preferred->NotBeforeMS, preferred->NotAfterMS}) {
    for (std::uint64_t ms : {edge - 1, edge, edge + 1}) {
      const auto at = AtMS(ms);
      EXPECT_EQ(held.currentAt(at), !bundle.ValidateAt(at, 0)) << ms;
    }
  }
  auto otherPreferred = bundle;
  otherPreferred.PreferredKeyID = registry.OtherKeyID();
  auto broken = bundle;
  broken.Keys[0].PublicKey.mutable_bytes()[0] ^= 1;  // its key id no longer matches
  for (const auto& b : {otherPreferred, broken}) {
    const heldRegistryBundle other(b);
    EXPECT_EQ(other.currentAt(AtMS(kAuthNow)), !b.ValidateAt(AtMS(kAuthNow), 0));
    EXPECT_NE(other.encoding(), held.encoding());
  }
  EXPECT_FALSE(heldRegistryBundle(broken).currentAt(AtMS(kAuthNow)));
}

// The producer client's checks compare a held bundle with the authority's
// kept encoding: the authority's own bundle passes, any other is refused at
// every check, held or not.
TEST_F(AuthenticatedClientTest, ProducerClientChecksTheAuthorityBundle) {
  auto client = NewAuthenticatedProducerClient(trustStore, producer.Trust);
  ASSERT_TRUE(client) << client.error();
  const auto& authority = *(*client)->parts().authority;
  ASSERT_NE(authority.bundleEncoding(), nullptr);
  EXPECT_EQ(*authority.bundleEncoding(), registryBundleEncoding(authority.bundle()));
  const auto own = authority.bundle();
  auto otherPreferred = own;
  otherPreferred.PreferredKeyID = registry.OtherKeyID();
  auto reordered = own;
  std::swap(reordered.Keys[0], reordered.Keys[1]);
  const heldRegistryBundle heldOwn(own);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE((*client)->requireCurrentBundle(AtMS(kAuthNow), heldOwn)) << round;
    EXPECT_FALSE((*client)->requireCurrentBundle(AtMS(kAuthNow), own)) << round;
    for (const auto& b : {otherPreferred, reordered}) {
      EXPECT_ERROR((*client)->requireCurrentBundle(AtMS(kAuthNow), heldRegistryBundle(b)),
                   ErrAuthorityUnavailable);
      EXPECT_ERROR((*client)->requireCurrentBundle(AtMS(kAuthNow), b), ErrAuthorityUnavailable);
    }
  }
  EXPECT_ERROR((*client)->requireCurrentBundle(base::WallTime(), heldOwn), ErrTrustUnavailable);
}

TEST_F(AuthenticatedClientTest, ProducerAuthorityCallbacks) {
  auto client = NewAuthenticatedProducerClient(trustStore, producer.Trust);
  ASSERT_TRUE(client) << client.error();
  const auto& authority = *(*client)->parts().authority;
  EXPECT_FALSE(authority.requireFresh(AtMS(kAuthNow), 0));
  EXPECT_ERROR(authority.requireFresh(AtMS(kAuthNow), -1), ErrProducerAuthorityUnavailable);
  EXPECT_ERROR(authority.requireFresh(base::WallTime(), 0), ErrProducerAuthorityUnavailable);
  EXPECT_FALSE(authority.runsRelayAttempts());
  EXPECT_ERROR(authority.runRelayAttempt(base::Context::Background(), [] { return base::Error(); }),
               ErrRelayAttemptRunnerUnavailable);
}

}  // namespace
}  // namespace cspregistryv2
