#include "companion/cspmediaworker/target.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "base/classic_json.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_media_participant_source.h"
#include "testkit/stream_sender.h"

namespace cspmediaworker {
namespace {

using namespace std::chrono_literals;
using cspapplication::ErrMediaSignaling;
using cspapplication::MediaSignalRequest;

constexpr std::string_view kVideoID = "00112233445566778899aabbccddeeff";
constexpr std::string_view kFilesID = "ffeeddccbbaa99887766554433221100";

attachsupervisor::ChannelKey Key(std::uint8_t b) {
  attachsupervisor::ChannelKey::Array a;
  a.fill(b);
  return attachsupervisor::ChannelKey(a);
}

MediaSignalRequest Start(std::string_view kind = "video") {
  MediaSignalRequest r;
  r.Action = "start";
  r.StreamID = std::string(kind == "video" ? kVideoID : kFilesID);
  r.Kind = std::string(kind);
  r.SDP = "v=0 offer";
  r.Codec = "vp8";
  r.Capture = "native-dxgi";
  r.FPS = 30;
  r.BitrateMbps = 8;
  return r;
}

MediaSignalRequest Other(std::string_view action, std::string_view kind = "video") {
  MediaSignalRequest r;
  r.Action = std::string(action);
  r.StreamID = std::string(kind == "video" ? kVideoID : kFilesID);
  r.Kind = std::string(kind);
  return r;
}

std::string StateOf(const base::Result<base::Bytes>& response) {
  if (!response) return "error: " + response.error().Message();
  auto object = base::ReadClassicObject(base::AsString(*response));
  if (!object || !object->Find("state") || !object->Find("state")->AsString()) return "undecodable";
  return *object->Find("state")->AsString();
}

bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class TargetTest : public ::testing::Test {
 protected:
  platform::ScratchDir scratch_;
  testkit::StreamSenderRecord record_{scratch_ / "record"};
  std::string config_ = scratch_ / "sender.conf";
  base::ManualContinuousClock clock_;
  base::CancelableContext channel_ = base::WithCancel(base::Context::Background());
  testkit::FakeMediaParticipantSource participants_;
  std::shared_ptr<Target> target_;

  void SetUp() override { Behave({}); }
  void TearDown() override {
    channel_.cancel();
    if (target_) (void)target_->CloseScope(channel_.ctx, Key(1));
  }

  void Behave(std::vector<std::string> behaviour, BeforeStart beforeStart = nullptr) {
    behaviour.push_back("record=" + record_.Path());
    ASSERT_FALSE(testkit::WriteStreamSenderConfig(config_, behaviour));
    worker::Spec spec;
    spec.Executable = QS_FAKE_STREAM_SENDER_PROGRAM;
    spec.Args = {"-private-worker"};
    spec.Env = std::vector<std::string>{"FAKE_STREAM_SENDER_CONFIG=" + config_};
    spec.EventTypes = {"answer", "connection"};
    target_ = Target::New(spec, std::move(beforeStart), clock_);
  }

  base::Result<base::Bytes> Handle(const MediaSignalRequest& r, std::uint8_t key = 1) {
    return target_->Handle(channel_.ctx, Key(key), r);
  }

  // The pids of senders started so far, in order, once at least `n` are known.
  std::vector<pid_t> Pids(std::size_t n = 0) {
    std::vector<pid_t> out;
    for (const std::string& l : record_.WaitForAll("pid=", n)) out.push_back(std::stoi(l));
    return out;
  }
  std::vector<std::string> Commands(std::size_t n) { return record_.WaitForAll("command=", n); }
};

TEST_F(TargetTest, AStartReturnsTheWorkersAnswerAndAStopEndsIt) {
  auto answer = Handle(Start());
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  EXPECT_EQ(base::AsString(*answer),
            R"({"stream_id":"00112233445566778899aabbccddeeff","kind":"video","state":"answer",)"
            R"("sdp":"v=0 answer","codec":"vp8","hardware":false})");
  ASSERT_EQ(Commands(1).size(), 1u);
  EXPECT_EQ(
      Commands(1)[0],
      R"({"type":"start","payload":{"kind":"video","capture":"native-dxgi","outputIndex":0,)"
      R"("offer":{"codec":"vp8","capture":"native-dxgi","sdp":"v=0 offer","fps":30,"vbrMaxMbps":8}}})");
  const std::string state = StateOf(Handle(Other("status")));
  EXPECT_TRUE(state == "starting" || state == "connected") << state;
  EXPECT_EQ(StateOf(Handle(Other("stop"))), "stopped");
  ASSERT_EQ(Pids(1).size(), 1u);
  EXPECT_TRUE(Gone(Pids()[0]));
  EXPECT_EQ(StateOf(Handle(Other("status"))), "stopped");
}

TEST_F(TargetTest, StatusAndStopWithoutAStreamAnswerStoppedAndMakeNoScope) {
  auto other = base::WithCancel(base::Context::Background());
  EXPECT_EQ(StateOf(target_->Handle(other.ctx, Key(1), Other("status"))), "stopped");
  EXPECT_EQ(StateOf(target_->Handle(other.ctx, Key(1), Other("stop", "files"))), "stopped");
  // No scope was made on `other`: a start on another cancellation is served.
  EXPECT_TRUE(Handle(Start()));
  // Now one exists, made on channel_, and `other` is refused.
  EXPECT_RESULT_ERROR(target_->Handle(other.ctx, Key(1), Other("status")), ErrMediaSignaling);
  other.cancel();
  EXPECT_EQ(Pids(1).size(), 1u);
}

TEST_F(TargetTest, AnotherStreamIDIsRefused) {
  ASSERT_TRUE(Handle(Start()));
  for (std::string_view action : {"status", "stop"}) {
    MediaSignalRequest r = Other(action);
    r.StreamID = "0123456789abcdef0123456789abcdef";
    EXPECT_RESULT_ERROR(Handle(r), ErrMediaSignaling) << action;
  }
  EXPECT_NE(StateOf(Handle(Other("status"))), "stopped");
}

TEST_F(TargetTest, OneStreamPerKindUntilStopAlsoAfterItFailed) {
  Behave({"answer=twice"});
  auto ctx =
      cspapplication::ContextWithMediaParticipantSource(channel_.ctx, participants_.Source());
  MediaSignalRequest r = Start();
  r.MediaNode = "turn-1.eu";
  r.ICE = "relay-udp";
  const base::ContinuousTime renewal = clock_.Now() + 200s;
  ASSERT_TRUE(target_->Handle(ctx, Key(1), r));
  EXPECT_RESULT_ERROR(target_->Handle(ctx, Key(1), r), ErrMediaSignaling);
  // The renewal's "ice" draws a second answer, which ends the stream.
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), renewal, 60s));
  clock_.Advance(200s);
  ASSERT_TRUE(record_.WaitFor("eof"));
  EXPECT_EQ(StateOf(target_->Handle(ctx, Key(1), Other("status"))), "failed");
  EXPECT_RESULT_ERROR(target_->Handle(ctx, Key(1), r), ErrMediaSignaling);
  EXPECT_EQ(StateOf(target_->Handle(ctx, Key(1), Other("stop"))), "stopped");
  ASSERT_EQ(Pids(1).size(), 1u);
  EXPECT_TRUE(Gone(Pids()[0]));
  EXPECT_TRUE(target_->Handle(ctx, Key(1), r));
  EXPECT_EQ(Pids(2).size(), 2u);
}

TEST_F(TargetTest, VideoAndFilesRunAtOnce) {
  cspapplication::MediaFileRoots roots{"/srv/source", "/srv/receive", false, true, {}, {"/run/qs"}};
  auto ctx = cspapplication::ContextWithMediaFileRoots(channel_.ctx, roots);
  ASSERT_TRUE(target_->Handle(ctx, Key(1), Start("video")));
  MediaSignalRequest files = Start("files");
  files.FileClipboard = true;
  ASSERT_TRUE(target_->Handle(ctx, Key(1), files));
  ASSERT_EQ(Pids(2).size(), 2u);
  EXPECT_NE(Pids()[0], Pids()[1]);
  const auto commands = Commands(2);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_NE(commands[1].find(
                R"("fileClipboard":true,"fileRoots":{"source":"/srv/source",)"
                R"("receive":"/srv/receive","usePOSIXRoot":true,"protectedRoots":["/run/qs"]})"),
            std::string::npos)
      << commands[1];
  EXPECT_NE(StateOf(Handle(Other("status", "files"))), "stopped");
  EXPECT_NE(StateOf(Handle(Other("status", "video"))), "stopped");
}

TEST_F(TargetTest, TheSeventeenthChannelIsRefused) {
  std::vector<base::CancelableContext> channels;
  for (int i = 0; i < 16; ++i) {
    channels.push_back(base::WithCancel(base::Context::Background()));
    ASSERT_TRUE(
        target_->Handle(channels.back().ctx, Key(static_cast<std::uint8_t>(i + 10)), Start()));
  }
  auto extra = base::WithCancel(base::Context::Background());
  EXPECT_RESULT_ERROR(target_->Handle(extra.ctx, Key(99), Start()), ErrMediaSignaling);
  for (int i = 0; i < 16; ++i) {
    channels[i].cancel();
    EXPECT_FALSE(target_->CloseScope(channels[i].ctx, Key(static_cast<std::uint8_t>(i + 10))));
  }
  const std::vector<pid_t> pids = Pids(16);
  ASSERT_EQ(pids.size(), 16u);
  for (pid_t pid : pids) EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(target_->Handle(extra.ctx, Key(99), Start()));
  extra.cancel();
  EXPECT_FALSE(target_->CloseScope(extra.ctx, Key(99)));
}

TEST_F(TargetTest, RefusedRequests) {
  MediaSignalRequest autoICE = Start();
  autoICE.MediaNode = "turn-1.eu";
  autoICE.ICE = "auto";
  EXPECT_RESULT_ERROR(Handle(autoICE), ErrMediaSignaling);
  // A participant is needed, but the context carries no source.
  MediaSignalRequest relay = Start();
  relay.MediaNode = "turn-1.eu";
  relay.ICE = "relay-udp";
  EXPECT_RESULT_ERROR(Handle(relay), ErrMediaSignaling);
  EXPECT_RESULT_ERROR(target_->Handle(base::Context::Background(), Key(1), Start()),
                      ErrMediaSignaling);
  EXPECT_RESULT_ERROR(Handle(Start(), 0), ErrMediaSignaling);
  EXPECT_TRUE(Pids().empty());
  EXPECT_EQ(StateOf(Handle(Other("status"))), "stopped");
}

TEST_F(TargetTest, ABadAnswerLeavesNoStreamAndNoProcess) {
  for (std::string_view mode : {"wrong-codec", "error"}) {
    SCOPED_TRACE(mode);
    Behave({"answer=" + std::string(mode)});
    const std::size_t before = mode == "error" ? 1 : 0;
    EXPECT_RESULT_ERROR(Handle(Start()), ErrMediaSignaling);
    ASSERT_EQ(Pids(before + 1).size(), before + 1);
    EXPECT_TRUE(Gone(Pids().back()));
    EXPECT_EQ(StateOf(Handle(Other("status"))), "stopped");
  }
}

TEST_F(TargetTest, NoAnswerWithinTheWaitLeavesNoStreamAndNoProcess) {
  Behave({"answer=none"});
  const base::ContinuousTime due = clock_.Now() + kAnswerWait;
  auto started = std::async(std::launch::async, [&] { return Handle(Start()); });
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), due, 60s));
  clock_.Advance(kAnswerWait);
  EXPECT_RESULT_ERROR(started.get(), ErrMediaSignaling);
  ASSERT_EQ(Pids(1).size(), 1u);
  EXPECT_TRUE(Gone(Pids()[0]));
  EXPECT_EQ(StateOf(Handle(Other("status"))), "stopped");
}

TEST_F(TargetTest, ARefusingCheckBeforeStartRefusesTheStart) {
  Behave({}, [] { return base::Error::New("package changed"); });
  EXPECT_RESULT_ERROR(Handle(Start()), ErrMediaSignaling);
  EXPECT_TRUE(Pids().empty());
}

TEST_F(TargetTest, TheParticipantGoesToTheWorkerAndARenewalCarriesItsTimeForward) {
  auto ctx =
      cspapplication::ContextWithMediaParticipantSource(channel_.ctx, participants_.Source());
  MediaSignalRequest r = Start();
  r.MediaNode = "turn-1.eu";
  r.ICE = "relay-udp";
  const base::ContinuousTime renewal = clock_.Now() + 200s;
  auto answer = target_->Handle(ctx, Key(1), r);
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  const std::vector<std::string> first = Commands(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(R"("ice":{"mode":"relay-udp","credentials":{"node_id":"turn-1.eu",)"),
            std::string::npos)
      << first[0];
  EXPECT_NE(first[0].find(
                R"("time":{"registry_unix_ns":1767225610000000000,"continuous_ns":5000000000,)"),
            std::string::npos);

  // Ten seconds of continuous time pass but the registry's time stands still:
  // the renewal carries the first anchor forward instead.
  participants_.clock->Advance(10s);
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), renewal, 60s));
  const std::size_t seen = record_.Count();
  clock_.Advance(200s);
  auto ice = record_.WaitFor("command={\"type\":\"ice\"", seen);
  ASSERT_TRUE(ice);
  EXPECT_NE(
      ice->find(R"("time":{"registry_unix_ns":1767225620000000000,"continuous_ns":15000000000,)"
                R"("valid_for_ns":600000000000})"),
      std::string::npos)
      << *ice;
  EXPECT_EQ(participants_.Calls(), 2);
}

TEST_F(TargetTest, AFailedRenewalIsTriedAgainAfterFiveSeconds) {
  auto ctx =
      cspapplication::ContextWithMediaParticipantSource(channel_.ctx, participants_.Source());
  MediaSignalRequest r = Start();
  r.MediaNode = "turn-1.eu";
  r.ICE = "relay-udp";
  const base::ContinuousTime renewal = clock_.Now() + 200s;
  ASSERT_TRUE(target_->Handle(ctx, Key(1), r));
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock_.Timers(), renewal, 60s));
  participants_.SetFailing(true);
  clock_.Advance(200s);
  ASSERT_TRUE(
      base::timer_testing::WaitForTimerDueAt(clock_.Timers(), renewal + kRenewalRetry, 60s));
  EXPECT_EQ(participants_.Calls(), 2);
  participants_.SetFailing(false);
  const std::size_t seen = record_.Count();
  clock_.Advance(kRenewalRetry);
  ASSERT_TRUE(record_.WaitFor("command={\"type\":\"ice\"", seen));
  EXPECT_EQ(participants_.Calls(), 3);
  EXPECT_NE(StateOf(target_->Handle(ctx, Key(1), Other("status"))), "failed");
}

TEST_F(TargetTest, AFailedParticipantRefusesTheStart) {
  participants_.SetFailing(true);
  auto ctx =
      cspapplication::ContextWithMediaParticipantSource(channel_.ctx, participants_.Source());
  MediaSignalRequest r = Start();
  r.MediaNode = "turn-1.eu";
  r.ICE = "relay-udp";
  EXPECT_RESULT_ERROR(target_->Handle(ctx, Key(1), r), ErrMediaSignaling);
  r.MediaNode = "turn-2.eu";
  participants_.SetFailing(false);
  EXPECT_TRUE(target_->Handle(ctx, Key(1), r));
  EXPECT_EQ(Pids(1).size(), 1u);
}

TEST_F(TargetTest, ClosingTheScopeWaitsForEveryWorker) {
  ASSERT_TRUE(Handle(Start()));
  EXPECT_ERROR(target_->CloseScope(channel_.ctx, Key(1)), ErrMediaSignaling);  // still live
  channel_.cancel();
  EXPECT_ERROR(target_->CloseScope(channel_.ctx, Key(0)), ErrMediaSignaling);
  auto other = base::WithCancel(base::Context::Background());
  other.cancel();
  EXPECT_ERROR(target_->CloseScope(other.ctx, Key(1)), ErrMediaSignaling);
  EXPECT_FALSE(target_->CloseScope(channel_.ctx, Key(1)));
  ASSERT_EQ(Pids(1).size(), 1u);
  EXPECT_TRUE(Gone(Pids()[0]));
  EXPECT_FALSE(target_->CloseScope(channel_.ctx, Key(1)));  // no scope any more
}

TEST(RenewalAnchorTest, CarriesTheRegistryTimeForward) {
  using continuous::OwnedTimeAnchor;
  const OwnedTimeAnchor previous{1'000'000'000'000, 5'000'000'000, 600'000'000'000};
  struct Case {
    const char* name;
    OwnedTimeAnchor next;
    std::optional<OwnedTimeAnchor> want;
  };
  const Case cases[] = {
      {"registry behind",
       {1'000'000'000'000, 15'000'000'000, 600'000'000'000},
       OwnedTimeAnchor{1'010'000'000'000, 15'000'000'000, 600'000'000'000}},
      {"registry ahead",
       {1'020'000'000'000, 15'000'000'000, 300'000'000'000},
       OwnedTimeAnchor{1'020'000'000'000, 15'000'000'000, 300'000'000'000}},
      {"continuous went back", {1'020'000'000'000, 4'000'000'000, 600'000'000'000}, std::nullopt},
      {"no registry time", {0, 15'000'000'000, 600'000'000'000}, std::nullopt},
      {"validity too long", {1'020'000'000'000, 15'000'000'000, 600'000'000'001}, std::nullopt},
      {"validity too short", {1'020'000'000'000, 15'000'000'000, 999'999'999}, std::nullopt},
      {"overflow",
       {std::numeric_limits<std::int64_t>::max() - 1, 15'000'000'000, 600'000'000'000},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = conservativeRenewalAnchor(c.next, previous);
    if (c.want) {
      ASSERT_TRUE(got) << testkit::ErrorOf(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_RESULT_ERROR(got, ErrMediaSignaling);
    }
  }
  EXPECT_RESULT_ERROR(conservativeRenewalAnchor(previous, OwnedTimeAnchor{1, -1, 600'000'000'000}),
                      ErrMediaSignaling);
}

}  // namespace
}  // namespace cspmediaworker
