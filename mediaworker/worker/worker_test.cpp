#include "mediaworker/worker/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/worker_pool.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/worker/process_internal.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/stream_sender.h"

#define ASSERT_NO_ERROR(e)                \
  do {                                    \
    const base::Error err_ = (e);         \
    ASSERT_FALSE(err_) << err_.Message(); \
  } while (0)
#define EXPECT_NO_ERROR(e)                \
  do {                                    \
    const base::Error err_ = (e);         \
    EXPECT_FALSE(err_) << err_.Message(); \
  } while (0)

namespace worker {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTick = 1ns;

class OwnerTest : public ::testing::Test {
 protected:
  platform::ScratchDir scratch_;
  testkit::StreamSenderRecord record_{scratch_ / "record"};
  std::string config_ = scratch_ / "sender.conf";

  void SetUp() override {
    // Orphans of a sender come to this process, so a test can see them gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // The fake sender with the given behaviour (recording to record_).
  Spec Sender(std::vector<std::string> behaviour) {
    behaviour.push_back("record=" + record_.Path());
    EXPECT_FALSE(testkit::WriteStreamSenderConfig(config_, behaviour));
    Spec spec;
    spec.Executable = QS_FAKE_STREAM_SENDER_PROGRAM;
    spec.Args = {"-private-worker"};
    spec.Env = std::vector<std::string>{"FAKE_STREAM_SENDER_CONFIG=" + config_, "MARK=1"};
    spec.EventTypes = {"answer", "connection"};
    return spec;
  }

  std::shared_ptr<Owner> NewOwnerOrDie() {
    auto owner = NewOwner(ctx_.ctx);
    EXPECT_TRUE(owner) << testkit::ErrorOf(owner);
    return *owner;
  }

  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& line : record_.Lines())
      if (line.starts_with("command=")) out.push_back(line.substr(8));
    return out;
  }

  base::CancelableContext ctx_ = base::WithCancel(base::Context::Background());
  void TearDown() override { ctx_.cancel(); }
};

TEST(SpecTest, TimeoutsAndShapes) {
  Spec good;
  good.Executable = "/bin/true";
  good.EventTypes = {"answer"};
  auto defaults = validate(good);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->StartTimeout, 10s);
  EXPECT_EQ(defaults->StopTimeout, 1s);
  EXPECT_EQ(defaults->ReadyEvent, "ready");

  struct Case {
    const char* name;
    void (*change)(Spec&);
    bool ok;
  };
  const Case cases[] = {
      {"start 60 s", [](Spec& s) { s.StartTimeout = 60s; }, true},
      {"stop 10 s", [](Spec& s) { s.StopTimeout = 10s; }, true},
      {"start 60 s + 1 ns", [](Spec& s) { s.StartTimeout = 60s + kTick; }, false},
      {"stop 10 s + 1 ns", [](Spec& s) { s.StopTimeout = 10s + kTick; }, false},
      {"negative start", [](Spec& s) { s.StartTimeout = -kTick; }, false},
      {"negative stop", [](Spec& s) { s.StopTimeout = -1s; }, false},
      {"relative executable", [](Spec& s) { s.Executable = "bin/true"; }, false},
      {"ready event of 64 bytes", [](Spec& s) { s.ReadyEvent = std::string(64, 'r'); }, true},
      {"ready event of 65 bytes", [](Spec& s) { s.ReadyEvent = std::string(65, 'r'); }, false},
      {"16 event types",
       [](Spec& s) {
         s.EventTypes.clear();
         for (int i = 0; i < 16; ++i) s.EventTypes.push_back("t" + std::to_string(i));
       },
       true},
      {"17 event types",
       [](Spec& s) {
         s.EventTypes.clear();
         for (int i = 0; i < 17; ++i) s.EventTypes.push_back("t" + std::to_string(i));
       },
       false},
      {"empty event type", [](Spec& s) { s.EventTypes.push_back(""); }, false},
      {"event type of 65 bytes", [](Spec& s) { s.EventTypes.push_back(std::string(65, 't')); },
       false},
      {"telemetry dropped",
       [](Spec& s) {
         s.DropTelemetry = true;
         s.EventTypes.push_back("telemetry");
       },
       true},
      {"drop without telemetry", [](Spec& s) { s.DropTelemetry = true; }, false},
      {"telemetry as ready event",
       [](Spec& s) {
         s.DropTelemetry = true;
         s.EventTypes.push_back("telemetry");
         s.ReadyEvent = "telemetry";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = good;
    c.change(s);
    auto v = validate(s);
    if (c.ok) {
      EXPECT_TRUE(v) << testkit::ErrorOf(v);
    } else {
      EXPECT_RESULT_ERROR(v, ErrCouldNotStart);
    }
  }
}

TEST_F(OwnerTest, WorkerIDsAreOneTo128Bytes) {
  auto owner = NewOwnerOrDie();
  const Spec spec = Sender({});
  EXPECT_ERROR(owner->Start(ctx_.ctx, "", spec), ErrCouldNotStart);
  EXPECT_ERROR(owner->Start(ctx_.ctx, std::string(129, 'w'), spec), ErrCouldNotStart);
  const std::string id(128, 'w');
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, id, spec));
  EXPECT_EQ(owner->Status(id)->State, "ready");
  EXPECT_EQ(owner->Status(id)->Generation, 1u);
  EXPECT_ERROR(owner->Start(ctx_.ctx, id, spec), ErrAlreadyExists);
  owner->Stop(id);
  EXPECT_FALSE(owner->Status(id));
  owner->Close();
}

TEST_F(OwnerTest, ASenderStartsWithExactlyItsCommandLineAndEnvironment) {
  auto owner = NewOwnerOrDie();
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({})));
  ASSERT_TRUE(record_.WaitFor("pid="));
  std::vector<std::string> argv, env;
  for (const std::string& l : record_.Lines()) {
    if (l.starts_with("argv=")) argv.push_back(l.substr(5));
    if (l.starts_with("env=")) env.push_back(l.substr(4));
  }
  EXPECT_EQ(argv, (std::vector<std::string>{QS_FAKE_STREAM_SENDER_PROGRAM, "-private-worker"}));
  EXPECT_EQ(env, (std::vector<std::string>{"FAKE_STREAM_SENDER_CONFIG=" + config_, "MARK=1"}));
  owner->Close();
}

TEST_F(OwnerTest, ALateReadyFailsTheStartAndStopsTheWorker) {
  auto owner = NewOwnerOrDie();
  Spec spec = Sender({"ready=no"});
  spec.StartTimeout = 100ms;
  EXPECT_ERROR(owner->Start(ctx_.ctx, "video", spec), ErrNotReady);
  const std::string state = owner->Status("video")->State;
  EXPECT_TRUE(state == "stopping" || state == "exited") << state;
  // The failed record stays until Stop.
  EXPECT_ERROR(owner->Start(ctx_.ctx, "video", Sender({})), ErrAlreadyExists);
  owner->Stop("video");
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({})));
  EXPECT_EQ(owner->Status("video")->Generation, 2u);
  owner->Close();
}

TEST_F(OwnerTest, ASenderIgnoringTheEndOfInputIsKilledWithItsChildAfterTheGrace) {
  auto owner = NewOwnerOrDie();
  Spec spec = Sender({"ignore-eof=1"});
  spec.StopTimeout = 100ms;
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", spec));
  auto events = owner->Events("video");
  std::optional<Status> seen;
  std::thread stopper([&] { owner->Stop("video"); });
  auto child = record_.WaitFor("child=");
  stopper.join();
  ASSERT_TRUE(child);
  // Stop has returned: the sender was killed by the guard.
  EXPECT_FALSE(owner->Status("video"));
  EXPECT_TRUE(events->Closed());
  const pid_t pid = std::stoi(child->substr(6));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  owner->Close();
}

TEST_F(OwnerTest, TheGuardsKillReportsExitCodeOne) {
  auto owner = NewOwnerOrDie();
  Spec spec = Sender({"ignore-eof=1"});
  spec.StopTimeout = 100ms;
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", spec));
  // Close stops the worker and leaves its record.
  owner->Close();
  const Status s = *owner->Status("video");
  EXPECT_EQ(s.State, "exited");
  EXPECT_EQ(s.ExitCode, 1);
  auto child = record_.WaitFor("child=");
  ASSERT_TRUE(child);
  const pid_t pid = std::stoi(child->substr(6));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_ERROR(owner->Start(ctx_.ctx, "files", Sender({})), ErrOwnerEnded);
  EXPECT_ERROR(owner->Command(ctx_.ctx, "video", "{}"), ErrOwnerEnded);
}

// The stop sequence runs on threads of its own: a worker stops while every
// shared worker thread is busy waiting for something else.
TEST_F(OwnerTest, StopCompletesWhileTheSharedWorkersAreAllBusy) {
  auto owner = NewOwnerOrDie();
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({})));
  base::Signal release;
  base::WaitGroup blocked;
  constexpr int kPoolCap = 64;
  (void)blocked.Add(kPoolCap);
  for (int i = 0; i < kPoolCap; ++i) {
    base::SharedWorkers().Post([&] {
      (void)release.Wait(base::Context::Background());
      (void)blocked.Done();
    });
  }
  owner->Stop("video");
  EXPECT_FALSE(owner->Status("video"));
  release.Notify();
  (void)blocked.Wait(base::Context::Background());
  owner->Close();
}

TEST_F(OwnerTest, ACleanEndReportsItsExitStatus) {
  auto owner = NewOwnerOrDie();
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({"exit=3"})));
  owner->Close();
  const Status s = *owner->Status("video");
  EXPECT_EQ(s.State, "exited");
  EXPECT_EQ(s.ExitCode, 3);
}

TEST_F(OwnerTest, TheNinthUnreadEventOverflowsTheQueue) {
  auto owner = NewOwnerOrDie();
  // Lines before the ready line are queued like any other; the start sees
  // the worker stopped.
  std::vector<std::string> b;
  for (int i = 0; i < 9; ++i)
    b.push_back(R"(before={"type":"connection","n":)" + std::to_string(i) + "}");
  EXPECT_ERROR(owner->Start(ctx_.ctx, "video", Sender(b)), ErrNotReady);
  owner->Stop("video");
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "files", Sender({})));
  b.pop_back();
  owner->Close();

  auto second = NewOwnerOrDie();
  ASSERT_NO_ERROR(second->Start(ctx_.ctx, "video", Sender(b)));
  EXPECT_EQ(second->Events("video")->Size(), 8u);
  EXPECT_EQ(second->Status("video")->EndReason, "");
  second->Close();
}

TEST_F(OwnerTest, TheOverflowIsRecordedAsTheEndReason) {
  auto owner = NewOwnerOrDie();
  std::vector<std::string> b;
  for (int i = 0; i < 9; ++i) b.push_back(R"(before={"type":"answer"})");
  EXPECT_ERROR(owner->Start(ctx_.ctx, "video", Sender(b)), ErrNotReady);
  EXPECT_EQ(owner->Status("video")->EndReason, "worker_control_overflow");
  owner->Close();
}

TEST_F(OwnerTest, TelemetryGivesWayToTheOtherType) {
  auto owner = NewOwnerOrDie();
  std::vector<std::string> b;
  for (int i = 0; i < 8; ++i)
    b.push_back(R"(before={"type":"telemetry","n":)" + std::to_string(i) + "}");
  b.push_back(R"(before={"type":"answer"})");
  Spec spec = Sender(b);
  spec.EventTypes = {"telemetry", "answer"};
  spec.DropTelemetry = true;
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", spec));
  auto events = owner->Events("video");
  std::vector<std::string> got;
  while (auto e = events->TryReceive()) got.push_back(e->Payload);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[6], R"({"type":"telemetry","n":6})");
  EXPECT_EQ(got[7], R"({"type":"answer"})");
  EXPECT_EQ(owner->Status("video")->EndReason, "");
  owner->Close();
}

TEST_F(OwnerTest, LinesUpTo65536BytesAreReadLongerOnesEndTheReader) {
  auto owner = NewOwnerOrDie();
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({"long-line=65536"})));
  EXPECT_ERROR(owner->Start(ctx_.ctx, "files", Sender({"long-line=65537"})), ErrNotReady);
  EXPECT_EQ(owner->Status("files")->EndReason, "worker_pipe_read_failed");
  owner->Close();
}

TEST_F(OwnerTest, CommandsAreCompactedAndCheckedBeforeTheWorkerIsTouched) {
  auto owner = NewOwnerOrDie();
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({})));
  const std::uint64_t gen = owner->Status("video")->Generation;
  std::string big = R"({"type":"x","pad":")" + std::string(65536 - 21, 'p') + R"("})";
  ASSERT_EQ(big.size(), 65536u);
  EXPECT_ERROR(owner->Command(ctx_.ctx, "video", big), ErrCommandFailed);
  EXPECT_ERROR(owner->Command(ctx_.ctx, "video", R"({"type":)"), ErrCommandFailed);
  EXPECT_ERROR(owner->Command(ctx_.ctx, "video", ""), ErrCommandFailed);
  EXPECT_ERROR(owner->Command(ctx_.ctx, "other", "{}"), ErrCommandFailed);
  EXPECT_ERROR(owner->CommandGeneration(ctx_.ctx, "video", 0, "{}"), ErrCommandFailed);
  EXPECT_ERROR(owner->CommandGeneration(ctx_.ctx, "video", gen + 1, "{}"), ErrCommandFailed);
  EXPECT_EQ(owner->Status("video")->State, "ready");
  ASSERT_NO_ERROR(owner->CommandGeneration(
      ctx_.ctx, "video", gen, "{ \"type\" : \"ice\",\n \"payload\": {\"a b\": [1, 2]} }"));
  ASSERT_TRUE(record_.WaitFor("command="));
  EXPECT_EQ(Commands(), (std::vector<std::string>{R"({"type":"ice","payload":{"a b":[1,2]}})"}));
  owner->Close();
}

// Commands carry relay credentials: checking and compacting one leaves no
// copy of it in freed memory.
TEST(CompactTest, LeavesNothingOfTheCommandInFreedMemory) {
  const std::string marker = "RelayPasswordMarker-0123456789abcdef";
  const std::string command = R"({ "type": "ice", "payload": {"credentials": {"password": ")" +
                              marker + R"(", "urls": [")" + marker + R"("]}} })";
  std::string line;
  testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
  ASSERT_TRUE(compactJSON(command, line));
  EXPECT_NE(line.find(marker), std::string::npos);
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST_F(OwnerTest, AnEarlierGenerationNoLongerReachesTheWorker) {
  auto owner = NewOwnerOrDie();
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({})));
  const std::uint64_t first = owner->Status("video")->Generation;
  owner->Stop("video");
  ASSERT_NO_ERROR(owner->Start(ctx_.ctx, "video", Sender({})));
  EXPECT_ERROR(owner->CommandGeneration(ctx_.ctx, "video", first, "{}"), ErrCommandFailed);
  EXPECT_NO_ERROR(owner->CommandGeneration(ctx_.ctx, "video", first + 1, "{}"));
  owner->Close();
}

TEST_F(OwnerTest, AStartingWorkerTakesNoCommand) {
  auto owner = NewOwnerOrDie();
  auto start = base::WithCancel(ctx_.ctx);
  auto started = std::async(std::launch::async,
                            [&] { return owner->Start(start.ctx, "video", Sender({"ready=no"})); });
  ASSERT_TRUE(record_.WaitFor("pid="));
  EXPECT_EQ(owner->Status("video")->State, "starting");
  EXPECT_ERROR(owner->Command(ctx_.ctx, "video", "{}"), ErrCommandFailed);
  start.cancel();
  EXPECT_ERROR(started.get(), ErrNotReady);
  owner->Close();
  EXPECT_TRUE(Commands().empty());
}

TEST_F(OwnerTest, TheOwnersContextEndingClosesIt) {
  auto parent = base::WithCancel(ctx_.ctx);
  auto owner = NewOwner(parent.ctx);
  ASSERT_TRUE(owner);
  ASSERT_NO_ERROR((*owner)->Start(ctx_.ctx, "video", Sender({})));
  parent.cancel();
  (*owner)->Close();
  EXPECT_EQ((*owner)->Status("video")->State, "exited");
  EXPECT_ERROR((*owner)->Start(ctx_.ctx, "files", Sender({})), ErrOwnerEnded);
  EXPECT_RESULT_ERROR(NewOwner(parent.ctx), ErrOwnerEnded);
}

TEST_F(OwnerTest, AMissingProgramFailsTheStartAndLeavesAnExitedRecord) {
  auto owner = NewOwnerOrDie();
  Spec spec = Sender({});
  spec.Executable = scratch_ / "missing";
  EXPECT_ERROR(owner->Start(ctx_.ctx, "video", spec), ErrCouldNotStart);
  EXPECT_EQ(owner->Status("video")->State, "exited");
  owner->Stop("video");
  EXPECT_FALSE(owner->Status("video"));
  owner->Close();
}

}  // namespace
}  // namespace worker
