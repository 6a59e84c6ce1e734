#include "companion/cspapplicationruntime/receipt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/error_assert.h"

namespace cspapplicationruntime {
namespace {

const base::Error ErrReason = base::Error::Fixed("connection receipt end reason rejected");

// Records what the writer and the handle were asked to do.
struct ReceiptLog {
  std::vector<std::string> calls;
  std::vector<ReceiptStart> starts;
  base::Error beginErr;
  bool beginNone = false;
};

class recordingHandle : public ReceiptHandle {
 public:
  explicit recordingHandle(ReceiptLog* log) : log_(log) {}
  base::Error End(base::WallTime, std::string_view reason) override {
    log_->calls.push_back("end " + std::string(reason));
    if (reason != "normal_session_end" && reason != "transport_closed") return ErrReason;
    return {};
  }
  base::Error CloseIncomplete() override {
    log_->calls.push_back("incomplete");
    return {};
  }
  std::string Path() const override { return "/receipts/r1"; }

 private:
  ReceiptLog* log_;
};

ConnectionReceiptLifecycleConfig config(ReceiptLog* log, bool enabled = true) {
  ConnectionReceiptLifecycleConfig c;
  c.Enabled = enabled;
  c.Directory = "/receipts";
  c.Companion.Name = "companion";
  c.Controller.Name = "controller";
  c.GrantedRights.ScreenView = true;
  c.PresentationAt = [](base::WallTime at) {
    ReceiptPresentation p;
    p.Status = "verified";
    p.IssuedAt = at;
    return p;
  };
  c.Begin = [log](const ReceiptStart& s) -> base::Result<std::shared_ptr<ReceiptHandle>> {
    log->calls.push_back("begin");
    log->starts.push_back(s);
    if (log->beginErr) return base::Fail(log->beginErr);
    if (log->beginNone) return std::shared_ptr<ReceiptHandle>();
    return std::make_shared<recordingHandle>(log);
  };
  return c;
}

const base::WallTime kStart = base::WallTime::FromUnixMillis(1'700'000'000'000);
const base::WallTime kEnd = base::WallTime::FromUnixMillis(1'700'000'100'000);

TEST(ConnectionReceiptLifecycle, DisabledDoesNothing) {
  ReceiptLog log;
  ConnectionReceiptLifecycle life(config(&log, false));
  EXPECT_FALSE(life.ApplicationReady(kStart));
  EXPECT_FALSE(life.ApplicationDrained(kEnd, "normal_session_end"));
  EXPECT_FALSE(life.CloseIncomplete());
  EXPECT_EQ(life.Path(), "");
  EXPECT_TRUE(log.calls.empty());
}

TEST(ConnectionReceiptLifecycle, EndsOnceAfterDrain) {
  ReceiptLog log;
  ConnectionReceiptLifecycle life(config(&log));
  EXPECT_EQ(life.Path(), "");
  ASSERT_FALSE(life.ApplicationReady(kStart));
  ASSERT_EQ(log.starts.size(), 1u);
  EXPECT_TRUE(log.starts[0].Enabled);
  EXPECT_EQ(log.starts[0].StartedAt, kStart);
  EXPECT_EQ(log.starts[0].Presentation.IssuedAt, kStart);
  EXPECT_EQ(log.starts[0].Directory, "/receipts");
  EXPECT_EQ(life.Path(), "/receipts/r1");
  ASSERT_FALSE(life.ApplicationDrained(kEnd, "normal_session_end"));
  EXPECT_FALSE(life.CloseIncomplete());
  EXPECT_TRUE(testkit::IsError(life.ApplicationDrained(kEnd, "normal_session_end"),
                               ErrReceiptLifecycleFinished));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"begin", "end normal_session_end"}));
}

TEST(ConnectionReceiptLifecycle, DrainBeforeReadyThenCloseWritesNothing) {
  ReceiptLog log;
  ConnectionReceiptLifecycle life(config(&log));
  EXPECT_TRUE(testkit::IsError(life.ApplicationDrained(kEnd, "transport_closed"),
                               ErrReceiptLifecycleNotReady));
  EXPECT_FALSE(life.CloseIncomplete());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(testkit::IsError(life.ApplicationReady(kStart), ErrReceiptLifecycleFinished));
}

TEST(ConnectionReceiptLifecycle, SecondReadyRefusedFirstStaysOpen) {
  ReceiptLog log;
  ConnectionReceiptLifecycle life(config(&log));
  ASSERT_FALSE(life.ApplicationReady(kStart));
  EXPECT_TRUE(testkit::IsError(life.ApplicationReady(kStart), ErrReceiptLifecycleNotReady));
  EXPECT_EQ(life.Path(), "/receipts/r1");
  EXPECT_FALSE(life.CloseIncomplete());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"begin", "incomplete"}));
}

TEST(ConnectionReceiptLifecycle, RefusedReasonStaysBegunThenClosesIncomplete) {
  ReceiptLog log;
  ConnectionReceiptLifecycle life(config(&log));
  ASSERT_FALSE(life.ApplicationReady(kStart));
  EXPECT_TRUE(testkit::IsError(life.ApplicationDrained(kEnd, "bogus"), ErrReason));
  EXPECT_FALSE(life.CloseIncomplete());
  EXPECT_FALSE(life.CloseIncomplete());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"begin", "end bogus", "incomplete"}));
}

TEST(ConnectionReceiptLifecycle, BeginFailuresLeaveItUnbegun) {
  struct Case {
    const char* name;
    base::Error beginErr;
    bool beginNone;
    bool noPresentation;
    base::Error want;
  };
  const base::Error diskFull = base::Error::Fixed("disk full");
  const Case cases[] = {
      {"writer error", diskFull, false, false, diskFull},
      {"no receipt", {}, true, false, ErrReceiptLifecycleNotReady},
      {"no presentation", {}, false, true, ErrReceiptLifecycleNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptLog log;
    log.beginErr = c.beginErr;
    log.beginNone = c.beginNone;
    auto cfg = config(&log);
    if (c.noPresentation) cfg.PresentationAt = nullptr;
    ConnectionReceiptLifecycle life(cfg);
    EXPECT_TRUE(testkit::IsError(life.ApplicationReady(kStart), c.want));
    EXPECT_EQ(life.Path(), "");
    EXPECT_TRUE(testkit::IsError(life.ApplicationDrained(kEnd, "transport_closed"),
                                 ErrReceiptLifecycleNotReady));
    EXPECT_FALSE(life.CloseIncomplete());
    for (const auto& call : log.calls) EXPECT_EQ(call, "begin");
  }
}

TEST(ConnectionReceiptLifecycle, AbsentLifecycle) {
  EXPECT_TRUE(testkit::IsError(ApplicationReady(nullptr, kStart), ErrReceiptLifecycleNotReady));
  EXPECT_TRUE(testkit::IsError(ApplicationDrained(nullptr, kEnd, "transport_closed"),
                               ErrReceiptLifecycleNotReady));
  EXPECT_FALSE(CloseIncomplete(nullptr));
  EXPECT_EQ(Path(nullptr), "");
}

}  // namespace
}  // namespace cspapplicationruntime
