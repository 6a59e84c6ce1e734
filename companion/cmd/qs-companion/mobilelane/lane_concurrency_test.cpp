// Calls from several tasks at once, a stream read and write beside them, and
// a shutdown while calls wait: run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/mobilelane/lane_fixture_testing.h"

namespace mobilelane {
namespace {

class LaneConcurrencyTest : public LaneFixture {};

TEST_F(LaneConcurrencyTest, CallsStreamsAndAShutdownInTheMiddle) {
  base::Signal stalled;
  base::Signal published;  // a call's answer has reached its caller
  // The parent opens one stream on the first poll, echoes the first eight
  // chunks back on the answers to them (fewer than the stream's inbound
  // queue holds, however slowly the reader runs), answers everything else,
  // and after 60 answers, 5 echoes and one answered call stops answering
  // (calls then wait) and only drains the companion's lines.
  std::thread parentTask([&] {
    std::uint64_t inbound = 0;
    int served = 0;
    int calls = 0;
    while (auto r = parent().Next()) {
      if (stalled.Notified() || (served >= 60 && inbound >= 5 && calls >= 1)) {
        stalled.Notify();
        continue;
      }
      ++served;
      if (r->Operation() == "publish_agent_state") ++calls;
      std::string command;
      if (served == 1) {
        command = parent().Command("stream_open", R"(,"stream_id":"s1")");
      } else if (r->Operation() == "stream_data" && inbound < 8) {
        command = parent().Command("stream_data", R"(,"stream_id":"s1","stream_sequence":)" +
                                                      std::to_string(++inbound) + R"(,"data":")" +
                                                      r->Text("data") + "\"");
      }
      parent().Send(parent().Ok(r->ID(), "{}", command));
    }
  });

  auto accepted = lane_->AcceptMobileLogin(base::Context::Background());
  ASSERT_TRUE(accepted.has_value());
  std::shared_ptr<mobileProductStream> stream = *accepted;

  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t)
    tasks.emplace_back([&] {
      // Until the lane is closed: the calls keep the parent's count going.
      for (;;) {
        const base::Error err = lane_->PublishAgentState(base::Context::Background(), true);
        if (!err) {
          if (ok.fetch_add(1) == 0) published.Notify();
        } else if (base::Is(err, ErrLaneUnavailable)) {
          return;
        }
      }
    });
  std::mutex endsMu;
  std::vector<std::string> ends;  // how the stream tasks ended, for a failure's message
  tasks.emplace_back([&] {
    base::Bytes chunk(1000, 0x33);
    base::IOResult w;
    while (!(w = stream->Write(chunk)).err) {
    }
    std::lock_guard lock(endsMu);
    ends.push_back("write: " + w.err.Message());
  });
  std::atomic<std::int64_t> readBytes{0};
  base::Error readEnd;
  tasks.emplace_back([&] {
    std::uint8_t buf[4096];
    for (;;) {
      base::IOResult r = stream->Read(buf);
      if (r.err) {
        readEnd = r.err;
        std::lock_guard lock(endsMu);
        ends.push_back("read: " + r.err.Message());
        return;
      }
      readBytes += r.n;
    }
  });

  // Bounded so that a lane that stops talking fails the test with what its
  // tasks saw instead of holding the run.
  auto bound = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120),
                                 base::SystemContinuousClock());
  const bool stalledInTime = !stalled.Wait(bound.ctx) && !published.Wait(bound.ctx);
  bound.cancel();
  lane_->Close();
  if (!stalledInTime) {
    parent().CloseInput();
    std::lock_guard lock(endsMu);
    std::string seen;
    for (const auto& e : ends) seen += e + "; ";
    ADD_FAILURE() << "the parent never stalled; stream tasks ended: " << seen;
  }
  for (auto& t : tasks) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(readBytes.load(), 0);
  EXPECT_EQ(readEnd.Message(), "io: read/write on closed pipe");
  EXPECT_TRUE(
      base::Is(lane_->PublishAgentState(base::Context::Background(), true), ErrLaneUnavailable));

  parent().CloseInput();
  stream.reset();
  lane_.reset();
  parentTask.join();
}

}  // namespace
}  // namespace mobilelane
