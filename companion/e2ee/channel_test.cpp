// The bootstrap channel against frames an independent peer built
// (testdata/frame_vectors.py) and the frame rules as one table.
#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "companion/e2ee/category.h"
#include "companion/e2ee/channel.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace e2ee {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t kStartMS = 1767225600000;  // 2026-01-01

std::string Str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The plaintext of vector frame `p` ("-" stands for the empty one).
base::Bytes Plaintext(const testkit::KnownAnswers& v, const std::string& p) {
  return v.Bytes(p + "plaintext");
}
std::string PlaintextHex(const testkit::KnownAnswers& v, const std::string& p) {
  std::string text = v.Text(p + "plaintext");
  return text == "-" ? "" : text;
}

testkit::KnownAnswers Vectors() {
  return testkit::KnownAnswers(std::string(QS_SOURCE_ROOT) +
                               "/companion/e2ee/testdata/frame_vectors.txt");
}

struct Clocks {
  base::ManualContinuousClock continuous{base::ContinuousTime::FromNanos(1'000'000'000)};
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(kStartMS)};
};

std::unique_ptr<Channel> Derive(const testkit::KnownAnswers& v, bool controllerSide,
                                Clocks& clocks) {
  return ASSERT_VALUE(deriveChannel(v.Bytes("secret"), v.Bytes("transcript"), controllerSide,
                                    clocks.continuous, clocks.wall));
}

Frame VectorFrame(const testkit::KnownAnswers& v, int i) {
  const std::string p = "frame" + std::to_string(i) + "_";
  const base::Bytes plaintext = Plaintext(v, p);
  Frame f;
  f.metadata = {1,
                "companion_e2ee_v1",
                Str(v.Bytes("session_id")),
                Str(v.Bytes(p + "request_id")),
                v.Text(p + "direction"),
                static_cast<std::uint64_t>(i % 2),
                v.Text(p + "category"),
                std::stoll(v.Text(p + "deadline")),
                static_cast<std::int64_t>(plaintext.size() + 16)};
  f.ciphertext = v.Text(p + "ciphertext");
  return f;
}

TEST(ChannelPeer, OpensAndSealsTheIndependentPeersFramesInBothDirections) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty());
  const std::vector<std::string> categories = {"bootstrap", "exec"};
  for (bool controllerSide : {false, true}) {
    SCOPED_TRACE(controllerSide ? "controller" : "target");
    Clocks clocks;
    auto channel = Derive(v, controllerSide, clocks);
    ASSERT_FALSE(channel->BindSessionForDuration(Str(v.Bytes("session_id")), categories, hours(1)));
    // Frames 0, 1 go controller to target; 2, 3 the other way.
    const int received = controllerSide ? 2 : 0;
    const int sent = controllerSide ? 0 : 2;
    for (int i = 0; i < 2; ++i) {
      Frame in = VectorFrame(v, received + i);
      EXPECT_EQ(MarshalFrame(in), Str(v.Bytes("frame" + std::to_string(received + i) + "_json")));
      auto plaintext = ASSERT_VALUE(channel->Open(in));
      EXPECT_EQ(base::ToHex(plaintext.view()),
                PlaintextHex(v, "frame" + std::to_string(received + i) + "_"));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string p = "frame" + std::to_string(sent + i) + "_";
      Frame out = ASSERT_VALUE(channel->Seal(Str(v.Bytes(p + "request_id")), v.Text(p + "category"),
                                             std::stoll(v.Text(p + "deadline")), Plaintext(v, p)));
      EXPECT_EQ(base::ToHex(base::AsBytes(MarshalFrame(out))), v.Text(p + "json"));
      EXPECT_EQ(base::ToHex(ASSERT_VALUE(canonicalAAD(out.metadata))), v.Text(p + "aad"));
    }
  }
}

// Two ends of one channel on test clocks, bound for an hour to "s1".
struct Pair {
  Clocks clocks;
  std::unique_ptr<Channel> target;
  std::unique_ptr<Channel> controller;

  explicit Pair(bool bind = true) {
    base::Bytes secret(64, 0x11), transcript(64, 0x22);
    target = ASSERT_VALUE(deriveChannel(secret, transcript, false, clocks.continuous, clocks.wall));
    controller =
        ASSERT_VALUE(deriveChannel(secret, transcript, true, clocks.continuous, clocks.wall));
    if (bind) {
      EXPECT_FALSE(target->BindSessionForDuration("s1", {"bootstrap", "exec"}, hours(1)));
      EXPECT_FALSE(controller->BindSessionForDuration("s1", {"bootstrap", "exec"}, hours(1)));
    }
  }
  Frame FromController(std::string_view text = "hello") {
    return ASSERT_VALUE(controller->Seal("r", "bootstrap", kStartMS, base::AsBytes(text)));
  }
};

struct Rule {
  std::string name;
  std::function<void()> check;
};

TEST(ChannelRules, Table) {
  const std::vector<Rule> rules = {
      {"consecutive frames carry sequences 0 and 1 with nonces differing in the counter only",
       [] {
         Pair p;
         EXPECT_EQ(p.FromController().metadata.sequence, 0u);
         EXPECT_EQ(p.FromController().metadata.sequence, 1u);
         // The peer's nonces for those two frames, which our Seal reproduces
         // byte for byte (ChannelPeer).
         auto v = Vectors();
         base::Bytes n0 = v.Bytes("frame2_nonce"), n1 = v.Bytes("frame3_nonce");
         ASSERT_EQ(n0.size(), 12u);
         EXPECT_EQ(base::ToHex(base::ByteView(n0).first(4)),
                   base::ToHex(base::ByteView(n1).first(4)));
         EXPECT_EQ(base::ToHex(base::ByteView(n0).subspan(4)), "0000000000000000");
         EXPECT_EQ(base::ToHex(base::ByteView(n1).subspan(4)), "0000000000000001");
       }},
      {"a frame out of order closes the channel",
       [] {
         Pair p;
         Frame first = p.FromController("0");
         Frame second = p.FromController("1");
         EXPECT_RESULT_ERROR(p.target->Open(second), ErrEndpointOrSequence);
         EXPECT_RESULT_ERROR(p.target->Open(first), ErrChannelClosed);
       }},
      {"a ciphertext length one short is refused and closes",
       [] {
         Pair p;
         Frame f = p.FromController();
         Frame good = f;
         f.metadata.ciphertextLength -= 1;
         EXPECT_RESULT_ERROR(p.target->Open(f), ErrFrameCiphertext);
         EXPECT_RESULT_ERROR(p.target->Open(good), ErrChannelClosed);
       }},
      {"our own frame fed back is refused on the direction",
       [] {
         Pair p;
         Frame own = ASSERT_VALUE(p.target->Seal("r", "bootstrap", kStartMS, base::AsBytes("x")));
         EXPECT_RESULT_ERROR(p.target->Open(own), ErrEndpointOrSequence);
       }},
      {"a changed tag fails authentication",
       [] {
         Pair p;
         Frame f = p.FromController("abcdef");
         f.ciphertext[0] = f.ciphertext[0] == 'A' ? 'B' : 'A';
         EXPECT_RESULT_ERROR(p.target->Open(f), ErrFrameAuthentication);
       }},
      {"a changed metadata member fails authentication",
       [] {
         Pair p;
         Frame f = p.FromController("abcdef");
         f.metadata.requestID = "other";
         EXPECT_RESULT_ERROR(p.target->Open(f), ErrFrameAuthentication);
       }},
      {"invalid metadata is refused before the endpoint",
       [] {
         Pair p;
         Frame f = p.FromController();
         f.metadata.profile = "companion_e2ee_v2";
         f.metadata.sequence = 9;
         EXPECT_RESULT_ERROR(p.target->Open(f), ErrRoutingMetadata);
       }},
      {"524288 bytes seal, 524289 are refused and the channel works on",
       [] {
         Pair p;
         base::Bytes largest(kMaxFramePlaintext, 0x5a);
         Frame big = ASSERT_VALUE(p.controller->Seal("r", "exec", kStartMS, largest));
         EXPECT_EQ(big.metadata.ciphertextLength, 524304);
         base::Bytes tooBig(kMaxFramePlaintext + 1, 0x5a);
         EXPECT_RESULT_ERROR(p.controller->Seal("r", "exec", kStartMS, tooBig), ErrOutboundFrame);
         Frame next = p.FromController("after");
         EXPECT_EQ(next.metadata.sequence, 1u);
         EXPECT_EQ(ASSERT_VALUE(p.target->Open(big)).size(), kMaxFramePlaintext);
         EXPECT_EQ(base::ToHex(ASSERT_VALUE(p.target->Open(next)).view()),
                   base::ToHex(base::AsBytes("after")));
       }},
      {"outgoing refusals leave the channel open",
       [] {
         Pair p;
         EXPECT_RESULT_ERROR(p.controller->Seal("", "exec", kStartMS, {}), ErrOutboundFrame);
         EXPECT_RESULT_ERROR(p.controller->Seal(std::string(129, 'r'), "exec", kStartMS, {}),
                             ErrOutboundFrame);
         EXPECT_RESULT_ERROR(p.controller->Seal("r", "files", kStartMS, {}), ErrOutboundFrame);
         EXPECT_RESULT_ERROR(p.controller->Seal("r", "exec", 0, {}), ErrOutboundFrame);
         EXPECT_EQ(ASSERT_VALUE(p.target->Open(p.FromController())).size(), 5u);
       }},
      {"8 hours bind, 8 hours and 1 ns do not, nor a second binding",
       [] {
         Pair p(/*bind=*/false);
         EXPECT_ERROR(
             p.target->BindSessionForDuration("s1", {"bootstrap"}, hours(8) + nanoseconds(1)),
             ErrLifetimeRejected);
         EXPECT_ERROR(p.target->BindSessionForDuration("s1", {"bootstrap"}, nanoseconds(0)),
                      ErrLifetimeRejected);
         EXPECT_FALSE(p.target->BindSessionForDuration("s1", {"bootstrap"}, hours(8)));
         EXPECT_ERROR(p.target->BindSessionForDuration("s1", {"bootstrap"}, hours(1)),
                      ErrBindingRejected);
       }},
      {"binding refusals leave the channel unbound and open",
       [] {
         Pair p(/*bind=*/false);
         EXPECT_ERROR(p.target->BindSessionForDuration("", {"bootstrap"}, hours(1)),
                      ErrBindingRejected);
         EXPECT_ERROR(
             p.target->BindSessionForDuration(std::string(129, 's'), {"bootstrap"}, hours(1)),
             ErrBindingRejected);
         EXPECT_ERROR(p.target->BindSessionForDuration("s1", {}, hours(1)), ErrBindingRejected);
         EXPECT_ERROR(p.target->BindSessionForDuration("s1", {"Input.safety"}, hours(1)),
                      ErrCapabilityBinding);
         EXPECT_ERROR(p.target->BindSessionForDuration("s1", {"mobile.unknown"}, hours(1)),
                      ErrCapabilityBinding);
         EXPECT_ERROR(p.target->BindSessionForDuration("s1", {"exec", "files", "exec"}, hours(1)),
                      ErrDuplicateCapability);
         EXPECT_ERROR(p.target->BindSession("s1", {"exec"}, kStartMS), ErrBindingRejected);
         EXPECT_FALSE(p.target->BindSession("s1", {"exec"}, kStartMS + 1));
       }},
      {"an unbound channel expires at its first Seal",
       [] {
         Pair p(/*bind=*/false);
         EXPECT_RESULT_ERROR(p.target->Seal("r", "bootstrap", kStartMS, {}), ErrSessionExpired);
         EXPECT_RESULT_ERROR(p.target->Open(Frame{}), ErrChannelClosed);
         EXPECT_RESULT_ERROR(p.target->Seal("r", "bootstrap", kStartMS, {}), ErrOutboundFrame);
       }},
      {"Seal at the deadline expires and closes",
       [] {
         Pair p;
         Frame f = p.FromController();
         p.clocks.continuous.Advance(hours(1));
         EXPECT_RESULT_ERROR(p.target->Seal("r", "bootstrap", kStartMS, {}), ErrSessionExpired);
         EXPECT_RESULT_ERROR(p.target->Open(f), ErrChannelClosed);
         EXPECT_ERROR(p.target->BindSessionForDuration("s2", {"exec"}, hours(1)),
                      ErrBindingRejected);
       }},
      {"Open just before the deadline passes, at it expires",
       [] {
         Pair p;
         Frame a = p.FromController("a");
         p.clocks.continuous.Advance(hours(1) - nanoseconds(1));
         Frame b = p.FromController("b");
         EXPECT_TRUE(p.target->Open(a).has_value());
         p.clocks.continuous.Advance(nanoseconds(1));
         EXPECT_RESULT_ERROR(p.target->Open(b), ErrSessionExpired);
       }},
      {"a wall-clock deadline centuries away binds and admits frames",
       [] {
         // Further than the continuous clock's nanoseconds reach: the time left
         // is capped, never wrapped round to the past or a short life.
         for (std::int64_t deadline :
              {std::numeric_limits<std::int64_t>::max(), kStartMS + 18'446'744'073'710}) {
           Pair p(/*bind=*/false);
           ASSERT_FALSE(p.target->BindSession("s1", {"bootstrap"}, deadline)) << deadline;
           p.clocks.continuous.Advance(hours(24 * 365));
           EXPECT_TRUE(p.target->Seal("r", "bootstrap", kStartMS, {}).has_value()) << deadline;
         }
       }},
      {"moving the wall clock after binding changes nothing",
       [] {
         Pair p(/*bind=*/false);
         ASSERT_FALSE(p.target->BindSession("s1", {"bootstrap"}, kStartMS + 3'600'000));
         p.clocks.wall.Advance(hours(5));
         EXPECT_TRUE(p.target->Seal("r", "bootstrap", kStartMS, {}).has_value());
         p.clocks.wall.Advance(-hours(10));
         p.clocks.continuous.Advance(hours(1) - nanoseconds(1));
         EXPECT_TRUE(p.target->Seal("r", "bootstrap", kStartMS, {}).has_value());
         p.clocks.continuous.Advance(nanoseconds(1));
         EXPECT_RESULT_ERROR(p.target->Seal("r", "bootstrap", kStartMS, {}), ErrSessionExpired);
       }},
      {"Close is final and repeatable",
       [] {
         Pair p;
         Frame f = p.FromController();
         p.target->Close();
         p.target->Close();
         EXPECT_RESULT_ERROR(p.target->Open(f), ErrChannelClosed);
         EXPECT_RESULT_ERROR(p.target->Seal("r", "bootstrap", kStartMS, {}), ErrOutboundFrame);
       }},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    rule.check();
  }
}

TEST(ChannelConcurrency, SealsFromSeveralTasksAdvanceTheCounterInLockOrder) {
  Pair p;
  constexpr int kTasks = 4, kFrames = 50;
  std::vector<std::vector<Frame>> sealed(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kFrames; ++i) {
          auto frame = p.controller->Seal("r", "exec", kStartMS, base::AsBytes("x"));
          if (frame) sealed[t].push_back(std::move(*frame));
        }
      });
  }
  std::vector<Frame> all;
  for (auto& frames : sealed) all.insert(all.end(), frames.begin(), frames.end());
  ASSERT_EQ(all.size(), std::size_t{kTasks * kFrames});
  std::sort(all.begin(), all.end(), [](const Frame& a, const Frame& b) {
    return a.metadata.sequence < b.metadata.sequence;
  });
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].metadata.sequence, i);
    ASSERT_TRUE(p.target->Open(all[i]).has_value()) << i;
  }
}

TEST(ChannelKeys, RefusesShortSecretsAndTranscripts) {
  Clocks clocks;
  EXPECT_RESULT_ERROR(
      deriveChannel(base::Bytes(31), base::Bytes(64), false, clocks.continuous, clocks.wall),
      ErrSecretBounds);
  EXPECT_RESULT_ERROR(
      deriveChannel(base::Bytes(32), base::Bytes(63), false, clocks.continuous, clocks.wall),
      ErrSecretBounds);
  EXPECT_TRUE(deriveChannel(base::Bytes(32), base::Bytes(64), false, clocks.continuous, clocks.wall)
                  .has_value());
}

TEST(Categories, ExactlyTheTwentyFourNames) {
  int accepted = 0;
  for (std::string_view c : {"exec",
                             "files",
                             "system",
                             "desktop",
                             "session",
                             "catalog",
                             "context",
                             "artifact",
                             "transfer",
                             "privilege",
                             "processes",
                             "operation",
                             "bootstrap",
                             "input.safety",
                             "mobile.input",
                             "mobile.camera",
                             "mobile.dongle",
                             "mobile.status",
                             "mobile.observe",
                             "mobile.preboot",
                             "mobile.transfer",
                             "mobile.companion",
                             "mobile.workspace",
                             "mobile.annotation"})
    accepted += validCategory(c);
  EXPECT_EQ(accepted, 24);
  for (std::string_view c : {"Input.safety", "mobile.unknown", "", "exec ", "EXEC", "mobile"})
    EXPECT_FALSE(validCategory(c)) << c;
}

}  // namespace
}  // namespace e2ee
