// Our Noise code against an independent implementation: npm noise-protocol
// (tools/noise-peer/peer.js), run by node over its stdin/stdout, first in each
// role of the published NN vector, then as the initiator of a join's
// Noise_NN_25519_ChaChaPoly_SHA256 handshake against our responder.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/scripted_random.h"
#include "companion/cspjoin/handshake.h"
#include "companion/cspjoin/noise.h"
#include "companion/cspjoin/noise_vector_testing.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

extern char** environ;

namespace cspjoin {
namespace {

using base::Bytes;

const std::string kPeerDir = std::string(QS_SOURCE_ROOT) + "/tools/noise-peer";

// node running peer.js with pipes to its stdin and from its stdout.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all{"node", kPeerDir + "/peer.js"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawned_ = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = ::fdopen(in[1], "w");
    fromPeer_ = ::fdopen(out[0], "r");
  }
  ~NodePeer() {
    if (toPeer_) std::fclose(toPeer_);
    if (fromPeer_) std::fclose(fromPeer_);
    if (spawned_) ::waitpid(pid_, nullptr, 0);
  }
  bool spawned() const { return spawned_; }

  // The next line as (tag, bytes); tag "EOF" at the end.
  std::pair<std::string, Bytes> Read() {
    char buf[70000];
    if (!std::fgets(buf, sizeof buf, fromPeer_)) return {"EOF", {}};
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto space = line.find(' ');
    std::string tag = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (tag == "ERR") return {tag, base::ToBytes(rest)};
    return {tag, base::FromHex(rest).value_or(Bytes{})};
  }
  void Write(const std::string& tag, base::ByteView data) {
    std::fprintf(toPeer_, "%s %s\n", tag.c_str(), base::ToHex(data).c_str());
    std::fflush(toPeer_);
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    spawned_ = false;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  bool spawned_ = false;
  FILE* toPeer_ = nullptr;
  FILE* fromPeer_ = nullptr;
};

// Our framework (noise.h) in one role of the published NN vector, the peer in
// the other, both pinned to the vector's ephemeral keys: every message either
// side sends must be the vector's, and both must open what the other sent.
// This proves the peer's set-up (its SHA-256 hash and split order) and our
// code at once.
class NoiseVectorInterop : public ::testing::TestWithParam<bool> {};

TEST_P(NoiseVectorInterop, OurRoleAgainstThePeer) {
  TESTKIT_REQUIRE_NPM_PEER("noise-peer", "noise-protocol");
  const bool weInitiate = GetParam();
  noise::testing_util::Vector v = noise::testing_util::LoadVector();
  ASSERT_EQ(v.messages.size(), 6u);
  NodePeer peer(
      {"vector", weInitiate ? "responder" : "initiator", noise::testing_util::kNoiseVectorFile});
  ASSERT_TRUE(peer.spawned());

  base::ScriptedRandom ours(weInitiate ? v.initEphemeral : v.respEphemeral);
  noise::HandshakeState hs(weInitiate, weInitiate ? v.initPrologue : v.respPrologue, ours);
  std::optional<std::pair<noise::CipherState, noise::CipherState>> split;
  for (std::size_t k = 0; k < v.messages.size(); ++k) {
    SCOPED_TRACE("message " + std::to_string(k));
    const auto& [payload, ciphertext] = v.messages[k];
    const bool fromInitiator = k % 2 == 0;
    if (fromInitiator == weInitiate) {
      auto sent = k < 2 ? hs.WriteMessage(payload)
                        : (weInitiate ? split->first : split->second).EncryptWithAd({}, payload);
      ASSERT_TRUE(sent.has_value()) << sent.error();
      EXPECT_EQ(base::ToHex(*sent), base::ToHex(ciphertext));
      peer.Write("M", *sent);
    } else {
      auto [tag, received] = peer.Read();
      ASSERT_EQ(tag, "M") << base::AsString(received);
      EXPECT_EQ(base::ToHex(received), base::ToHex(ciphertext));
      auto opened = k < 2 ? hs.ReadMessage(received)
                          : (weInitiate ? split->second : split->first).DecryptWithAd({}, received);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(base::ToHex(opened->view()), base::ToHex(payload));
    }
    if (k == 1) {
      EXPECT_EQ(base::ToHex(hs.HandshakeHash()), base::ToHex(v.handshakeHash));
      split = hs.TakeSplit();
      ASSERT_TRUE(split.has_value());
    }
  }
  auto [tag, text] = peer.Read();
  EXPECT_EQ(tag, "OK") << base::AsString(text);
  EXPECT_EQ(peer.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, NoiseVectorInterop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Initiator" : "Responder"; });

TEST(NoiseInterop, NoiseProtocolInitiatorJoinsOurResponder) {
  TESTKIT_REQUIRE_NPM_PEER("noise-peer", "noise-protocol");
  Bytes t0 = base::ToBytes("T0 bytes of an interop join");
  NodePeer peer({"join", base::ToHex(t0)});
  ASSERT_TRUE(peer.spawned());

  auto [tag1, m1] = peer.Read();
  ASSERT_EQ(tag1, "M1") << base::AsString(m1);
  auto hs = ASSERT_VALUE(NewHandshake(RoleCompanion, t0, base::SystemRandom()));
  ASSERT_FALSE(hs->ReadMessage1(m1));
  auto m2 = ASSERT_VALUE(hs->WriteMessage2());
  auto exported = ASSERT_VALUE(m2.pair->ExportAndRekey());
  auto transport = exported.TakeTransport();
  peer.Write("M2", m2.message);

  auto [tagHH, hh] = peer.Read();
  ASSERT_EQ(tagHH, "HH") << base::AsString(hh);
  EXPECT_EQ(base::ToHex(hh), base::ToHex(exported.ChannelBinding));
  auto [tagEX, ex] = peer.Read();
  ASSERT_EQ(tagEX, "EX");
  EXPECT_EQ(base::ToHex(ex), base::ToHex(exported.JoinExporter.view()));

  auto [tagT, sealed] = peer.Read();
  ASSERT_EQ(tagT, "T") << base::AsString(sealed);
  auto opened = transport->Decrypt(sealed, t0);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(base::AsString(opened->view()), "sealed by noise-protocol");

  auto reply = ASSERT_VALUE(transport->Encrypt(base::AsBytes("sealed by the companion"), t0));
  peer.Write("T", reply);
  auto [tagP, plain] = peer.Read();
  ASSERT_EQ(tagP, "P") << base::AsString(plain);
  EXPECT_EQ(base::AsString(plain), "sealed by the companion");
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace cspjoin
