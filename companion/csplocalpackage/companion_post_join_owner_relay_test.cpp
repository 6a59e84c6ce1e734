// The post-join owner over the real package against the fake registry and
// the fake relay in post-join mode on loopback: the supervisor's enrolment
// prepares the route set with the owner's authority and calls its Register,
// which asks the registry for the challenge and the post-join ticket and
// registers the primary endpoint on the relay, where the agent then arrives.
#include "companion/csplocalpackage/companion_post_join_owner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/vault_enrollment.h"

namespace csplocalpackage {
namespace {

using namespace std::chrono_literals;

// The operations of the fake registry's connections once `count` of them
// have finished (the fake logs one when the companion has closed it).
std::vector<std::string> Operations(const testkit::FakeRegistry& registry, std::size_t count) {
  std::vector<std::string> out;
  if (!registry.WaitForConnections(count, 10s)) return out;
  for (const auto& c : registry.Connections()) out.push_back(c.operation);
  return out;
}

class PostJoinOwnerRelayTest : public testing_util::ProductRelaySceneTest {
 protected:
  void ConfigureRelay(testkit::FakeRelayOptions& o) override { o.postJoin = true; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProductRelaySceneTest::SetUp());
    auto sample = ASSERT_VALUE(pkg->issuance().sample());
    postJoin = ASSERT_VALUE(newCompanionPostJoinOwner(pkg.get(), scene.Connection, nullptr,
                                                      scene.Trust, release, sample.wall));
    // The join of an agent with the scene's companion, a second after the
    // companion's registration.
    e.emplace(scene.Issuer.Companion.RegisteredAtMS + 1000, trust.Key(scene.Issuer.CompanionKey),
              scene.Issuer.Companion);
    ASSERT_TRUE(e->companion.Equal(scene.Issuer.Companion));
    auto created = cspvault::Store::Create(vaultDir.path() + "/vault",
                                           cspsupervisor::testing_util::kPassphrase, e->now, {});
    ASSERT_TRUE(created) << created.error();
    vault = std::move(*created);
    persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(vault));
    registry.ClearConnections();
  }
  void TearDown() override {
    if (postJoin) postJoin->Close();
    persistence.reset();
    (void)vault.Close();
    ProductRelaySceneTest::TearDown();
  }

  attachsupervisor::AttachmentID Attachment() const {
    return attachsupervisor::AttachmentID(e->attachment);
  }

  // The join and the enrolment with the owner's post-join record; what the
  // owner's Register gave lands in `registered`.
  base::Error Enroll() {
    auto record = postJoin->enrollment(Attachment(), e->agent, e->companion);
    if (!record) return record.error();
    e->Configure = [this, record = *record](cspenrollflow::CompanionConfig& c) {
      c.PostJoin =
          cspenrollflow::PostJoinEnrollment{record.Authority,
                                            [this, registerOnce = record.Register](
                                                const base::Context& ctx, base::ByteView routeSet) {
                                              registered = registerOnce(ctx, routeSet);
                                              return registered;
                                            },
                                            record.ActivationNow};
    };
    return e->Enroll(*persistence);
  }

  std::optional<testkit::VaultEnrollment> e;
  std::shared_ptr<companionPostJoinOwner> postJoin;
  platform::ScratchDir vaultDir;
  cspvault::Store vault;
  std::unique_ptr<cspsupervisor::VaultPersistence> persistence;
  base::Result<base::Bytes> registered = base::Fail(base::Error::Fixed("not registered"));
};

TEST_F(PostJoinOwnerRelayTest, ThePrimaryEndpointRegistersOnTheRelayAndPairsWithTheAgent) {
  ASSERT_FALSE(Enroll());
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(Operations(registry, 2),
            (std::vector<std::string>{"challenge", "post_join_rendezvous_ticket"}));
  const auto sessions = relay->WaitSessions(1, 5s);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].registered) << sessions[0].refusal;
  EXPECT_EQ(sessions[0].role, "endpoint");
  EXPECT_EQ(*registered, sessions[0].observation);

  ASSERT_FALSE(postJoin->completeEnrollment(Attachment()));
  auto waiting = ASSERT_VALUE(postJoin->takePrimaryWaiting(Attachment()));
  ASSERT_TRUE(waiting);
  // The agent arrives; bytes go both ways.
  auto peer = relay->PairWaiting(5s, base::AsBytes(std::string_view("\0\0\0\2hi", 6)));
  ASSERT_TRUE(peer) << peer.error();
  auto stream = ASSERT_VALUE(waiting->AwaitPaired(base::Context::Background()));
  ASSERT_TRUE(stream);
  std::uint8_t buf[16];
  base::IOResult r = stream->Read(buf);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "hi");
  ASSERT_FALSE(stream->Write(base::AsBytes(std::string_view("ping"))).err);
  std::size_t got = 0;
  while (got < 8) {
    r = (*peer)->Read(base::MutableByteView(buf + got, 8 - got));
    ASSERT_FALSE(r.err) << r.err;
    got += r.n;
  }
  EXPECT_EQ(base::AsString(base::ByteView(buf, 8)), std::string_view("\0\0\0\4ping", 8));
  stream->Close();
  waiting->Close();
}

TEST_F(PostJoinOwnerRelayTest, AFirstChallengeRefusedAndTheSecondAnsweredRegisters) {
  registry.SetFault({testkit::RegistryFault::kUnavailable, {}, 0, "challenge", 1});
  ASSERT_FALSE(Enroll());
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(Operations(registry, 3),
            (std::vector<std::string>{"challenge", "challenge", "post_join_rendezvous_ticket"}));
  ASSERT_FALSE(postJoin->completeEnrollment(Attachment()));
}

TEST_F(PostJoinOwnerRelayTest, CloseDuringAStalledChallengeAbortsIt) {
  registry.SetFault({testkit::RegistryFault::kStall, {}, 0, "challenge"});
  base::Error enrolled;
  std::jthread join([&] { enrolled = Enroll(); });
  ASSERT_TRUE(registry.WaitForRequests(1, 10s));
  postJoin->Close();
  join.join();
  EXPECT_TRUE(enrolled);
  EXPECT_RESULT_ERROR(registered, ErrPrimaryEndpointChallengeUnavailable);
  // The companion gave the stalled exchange up and made no other.
  ASSERT_TRUE(registry.WaitForConnections(1, 10s));
  const auto connections = registry.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].clientClosed);
  EXPECT_EQ(relay->DialledBefore(), 0u);
}

}  // namespace
}  // namespace csplocalpackage
