// Requests of both kinds on one channel racing the channel's end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "companion/cspmediaworker/target.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/stream_sender.h"

namespace cspmediaworker {
namespace {

attachsupervisor::ChannelKey Key() {
  attachsupervisor::ChannelKey::Array a;
  a.fill(7);
  return attachsupervisor::ChannelKey(a);
}

cspapplication::MediaSignalRequest Request(std::string_view action, std::string_view kind) {
  cspapplication::MediaSignalRequest r;
  r.Action = std::string(action);
  r.StreamID =
      kind == "video" ? "00112233445566778899aabbccddeeff" : "ffeeddccbbaa99887766554433221100";
  r.Kind = std::string(kind);
  if (action == "start") {
    r.SDP = "v=0 offer";
    r.Codec = "vp8";
    r.Capture = "native-dxgi";
    r.FPS = 30;
    r.BitrateMbps = 8;
  }
  return r;
}

TEST(TargetRaceTest, RequestsOfBothKindsRaceTheChannelsEnd) {
  platform::ScratchDir scratch;
  testkit::StreamSenderRecord record(scratch / "record");
  const std::string config = scratch / "sender.conf";
  ASSERT_FALSE(testkit::WriteStreamSenderConfig(
      config, {"record=" + record.Path(), "connection=connected"}));
  worker::Spec spec;
  spec.Executable = QS_FAKE_STREAM_SENDER_PROGRAM;
  spec.Env = std::vector<std::string>{"FAKE_STREAM_SENDER_CONFIG=" + config};
  spec.EventTypes = {"answer", "connection"};
  auto target = Target::New(spec, nullptr);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto channel = base::WithCancel(base::Context::Background());
    cspapplication::MediaFileRoots roots{"/srv/source", "/srv/receive", false, true, {},
                                         {"/run/qs"}};
    const base::Context ctx = cspapplication::ContextWithMediaFileRoots(channel.ctx, roots);
    // Raised by the first answer, or by the last thread should none come.
    base::Signal started;
    std::atomic<bool> answered{false};
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (std::string_view kind : {"video", "files", "video", "files"}) {
      threads.emplace_back([&, kind] {
        for (int i = 0; i < 6; ++i) {
          auto answer = target->Handle(ctx, Key(), Request("start", kind));
          if (answer && !answered.exchange(true)) started.Notify();
          (void)target->Handle(ctx, Key(), Request("status", kind));
          (void)target->Handle(ctx, Key(), Request("stop", kind));
          if (ctx.Done()) break;
        }
        if (running.fetch_sub(1) == 1) started.Notify();
      });
    }
    // The channel ends once a stream runs, with the others in full flight.
    ASSERT_FALSE(started.Wait(base::Context::Background()));
    EXPECT_TRUE(answered.load());
    channel.cancel();
    EXPECT_FALSE(target->CloseScope(channel.ctx, Key()));
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(target->CloseScope(channel.ctx, Key()));
  }
  for (const std::string& line : record.Lines()) {
    if (!line.starts_with("pid=")) continue;
    const pid_t pid = std::stoi(line.substr(4));
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
  }
}

}  // namespace
}  // namespace cspmediaworker
