#include "companion/e2ee/process_dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/system_error.h"
#include "testkit/fake_core_record.h"
#include "testkit/process_gone.h"

namespace e2ee {
namespace {

const std::string kSession = "sess-1";
const std::string kToken = base::EncodeBase64url(base::Bytes(32, 0x5a));

// The core's answers, as the test sees them.
std::string Request(const std::string& id, const std::string& operation,
                    const std::string& category, std::size_t pad = 0,
                    const std::string& session = kSession) {
  return "{\"version\":1,\"profile\":\"companion_e2ee_v1\",\"session_id\":\"" + session +
         "\",\"request_id\":\"r-" + id + "\",\"category\":\"" + category +
         "\",\"deadline_unix_ms\":1700000000000,\"type\":\"request\",\"companion_message\":" +
         "{\"version\":1,\"session_id\":\"" + session + "\",\"message_id\":\"" + id +
         "\",\"sequence\":1,\"type\":\"request\",\"payload\":{\"operation\":\"" + operation +
         "\",\"arguments\":{\"pad\":\"" + std::string(pad, 'p') + "\"}}}}";
}

// The companion message's length for a given pad.
std::size_t MessageBytes(const std::string& id, const std::string& operation, std::size_t pad) {
  const std::string r = Request(id, operation, "system", pad);
  return r.size() - r.find("\"companion_message\":") -
         std::string("\"companion_message\":").size() - 1;
}

// Collects console text and lets a test wait for one piece of it.
class Console : public LocalTextWriter {
 public:
  void WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    seen_.emplace(text);
    cv_.notify_all();
  }
  void Await(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.contains(text); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> seen_;
};

class CoreFixture {
 public:
  explicit CoreFixture(const std::string& config, bool token = true,
                       ProcessDispatcherOptions options = {}) {
    coreDir = dir.path() + "/core";
    record = dir.path() + "/record";
    EXPECT_EQ(::mkdir(coreDir.c_str(), 0700), 0);
    core = coreDir + "/qs_core.py";
    std::ofstream(core) << config << "\nrecord=" << record << "\n";
    session = dir.path() + "/session.json";
    sessionText = "{\"session_id\":\"" + kSession + "\"" +
                  (token ? ",\"local_control_token\":\"" + kToken + "\"" : "") + "}";
    EXPECT_TRUE(ownerfile::WriteExclusive(session, base::AsBytes(sessionText)).has_value());
    auto started = startProcessDispatcher(QS_FAKE_CORE_PROGRAM, core, session, options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
    if (started) d = *started;
    console = std::make_shared<Console>();
    if (d) d->SetLocalOutput(console);
  }
  ~CoreFixture() {
    if (d) d->Close();
  }

  base::Result<std::string> Call(const std::string& id, const std::string& operation,
                                 const std::string& category, std::size_t pad = 0) {
    return d->Dispatch(base::Context::Background(), Request(id, operation, category, pad));
  }
  // A call the core holds; returns once the core has it.
  std::future<base::Result<std::string>> Hold(const std::string& id) {
    auto f =
        std::async(std::launch::async, [this, id] { return Call(id, "system.hold", "system"); });
    console->Await("held:" + id);
    return f;
  }
  std::map<std::string, std::vector<std::string>> Record() {
    return testkit::ReadFakeCoreRecord(record);
  }

  platform::ScratchDir dir;
  std::string coreDir, core, record, session, sessionText;
  std::shared_ptr<ProcessDispatcher> d;
  std::shared_ptr<Console> console;
};

std::string ErrorText(const base::Result<std::string>& r) {
  return r ? "no error" : r.error().Message();
}

TEST(ProcessDispatcher, AnswersWithTheRoutingHeaderAndTheCoreResultLine) {
  CoreFixture f("mode=answer");
  auto r = f.Call("m-1", "system.info", "system");
  ASSERT_TRUE(r.has_value()) << ErrorText(r);
  const std::size_t line = MessageBytes("m-1", "system.info", 0) + 1;
  EXPECT_EQ(*r,
            "{\"version\":1,\"profile\":\"companion_e2ee_v1\",\"session_id\":\"sess-1\","
            "\"request_id\":\"r-m-1\",\"category\":\"system\",\"deadline_unix_ms\":1700000000000,"
            "\"type\":\"result\",\"companion_message\":{\"version\":1,\"session_id\":\"sess-1\","
            "\"message_id\":\"core-reply\",\"type\":\"result\",\"correlation_id\":\"m-1\","
            "\"payload\":{\"ok\":true,\"result\":{\"operation\":\"system.info\",\"line_bytes\":" +
                std::to_string(line) + "}}}}");
  EXPECT_FALSE(f.d->CloseOwnedJobs());
}

// Each case: the core's mode, what the test does, and what it must see.
struct EdgeCase {
  std::string name;
  std::string config;
  std::function<void(CoreFixture&)> run;
  bool confirmed;  // CloseOwnedJobs afterwards
};

void ExpectError(const base::Result<std::string>& r, const base::Error& want) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), want)) << r.error().Message() << " / want " << want.Message();
}

TEST(ProcessDispatcher, EdgeTable) {
  const std::size_t base = MessageBytes("big", "system.info", 0);
  const std::vector<EdgeCase> cases = {
      {"limit", "mode=answer",
       [&](CoreFixture& f) {
         EXPECT_TRUE(f.Call("big", "system.info", "system", 524288 - base).has_value());
         ExpectError(f.Call("big", "system.info", "system", 524289 - base),
                     ErrLocalRequestTooLarge);
         EXPECT_TRUE(f.Call("after", "system.info", "system").has_value());
       },
       true},
      {"category", "mode=answer",
       [](CoreFixture& f) {
         EXPECT_TRUE(f.Call("i-1", "input.type_text", "input").has_value());
         ExpectError(f.Call("i-2", "input.type_text", "desktop"), ErrCategoryOperationMismatch);
         ExpectError(f.Call("i-3", "input", "input"), ErrCategoryOperationMismatch);
         EXPECT_TRUE(f.Call("i-5", "inputx", "").has_value());  // no family: the empty category
         EXPECT_TRUE(f.Call("i-4", "input.type_text", "input").has_value());
       },
       true},
      {"duplicate id, then free again", "mode=answer",
       [](CoreFixture& f) {
         auto held = f.Hold("dup");
         ExpectError(f.Call("dup", "system.info", "system"), ErrDuplicateLocalRequest);
         EXPECT_TRUE(f.Call("rel", "system.release", "system").has_value());
         EXPECT_TRUE(held.get().has_value());
         EXPECT_TRUE(f.Call("dup", "system.info", "system").has_value());
       },
       true},
      {"session binding", "mode=answer",
       [](CoreFixture& f) {
         ExpectError(f.d->Dispatch(base::Context::Background(),
                                   Request("s-1", "system.info", "system", 0, "sess-2")),
                     ErrLocalSessionBinding);
         EXPECT_TRUE(f.Call("s-2", "system.info", "system").has_value());
       },
       true},
      {"unknown correlation fails every call", "mode=wrong-correlation",
       [](CoreFixture& f) {
         auto held = f.Hold("h-1");
         ExpectError(f.Call("c-1", "system.info", "system"), ErrCorrelationRejected);
         ExpectError(held.get(), ErrCorrelationRejected);
         ExpectError(f.Call("c-2", "system.info", "system"), ErrCorrelationRejected);
       },
       false},
      {"final line without LF", "mode=no-final-lf",
       [](CoreFixture& f) {
         ExpectError(f.Call("n-1", "system.info", "system"), ErrLocalResultRejected);
       },
       false},
      {"owner-closed with a pending job", "mode=bad-owner-closed\nowner=pending1", nullptr, false},
      {"owner-closed with eight members", "mode=bad-owner-closed\nowner=eight", nullptr, false},
      {"a line after owner-closed", "mode=line-after-owner-closed", nullptr, false},
      {"exit status 3", "mode=exit3", nullptr, false},
      {"64 KiB of stderr", "mode=stderr-flood",
       [](CoreFixture& f) { EXPECT_TRUE(f.Call("e-1", "system.info", "system").has_value()); },
       true},
      {"clean end", "mode=answer", nullptr, true},
      {"17th control", "mode=answer",
       [](CoreFixture& f) {
         std::vector<std::future<base::Result<std::string>>> pending;
         for (int i = 1; i <= 16; ++i) {
           pending.push_back(std::async(std::launch::async, [&f] {
             return f.d->LocalControl(base::Context::Background(), "H");
           }));
           f.console->Await("held:local:" + std::to_string(i));
         }
         ExpectError(f.d->LocalControl(base::Context::Background(), "C"), ErrControlUnavailable);
         for (std::string key : {"", "HH", "Z", "h"})
           ExpectError(f.d->LocalControl(base::Context::Background(), key), ErrControlUnavailable);
         EXPECT_FALSE(f.d->Close());
         for (auto& p : pending) ExpectError(p.get(), ErrControlUnavailable);
       },
       true},
      {"control answers", "mode=answer",
       [](CoreFixture& f) {
         auto ok = f.d->LocalControl(base::Context::Background(), "C");
         ASSERT_TRUE(ok.has_value()) << ErrorText(ok);
         EXPECT_EQ(*ok, "key:C");
         auto ended = f.d->LocalControl(base::Context::Background(), "N");
         ASSERT_FALSE(ended.has_value());
         EXPECT_EQ(ended.error().Message(), "local Companion control ended");
         EXPECT_EQ(*f.d->LocalControl(base::Context::Background(), "O"), "key:O");
         f.console->Await("console text");
       },
       true},
      {"console frame with sequence 2 first", "mode=answer",
       [](CoreFixture& f) {
         ExpectError(f.d->LocalControl(base::Context::Background(), "2"), ErrControlUnavailable);
         ExpectError(f.Call("x-1", "system.info", "system"), ErrControlResultRejected);
       },
       false},
      {"console frame with a wrong token", "mode=answer",
       [](CoreFixture& f) {
         ExpectError(f.d->LocalControl(base::Context::Background(), "X"), ErrControlUnavailable);
         ExpectError(f.Call("x-1", "system.info", "system"), ErrControlResultRejected);
       },
       false},
      {"control ok with an error word", "mode=answer",
       [](CoreFixture& f) {
         ExpectError(f.d->LocalControl(base::Context::Background(), "F"), ErrControlUnavailable);
         ExpectError(f.Call("x-1", "system.info", "system"), ErrControlResultRejected);
       },
       false},
      {"control refused with an unknown word", "mode=answer",
       [](CoreFixture& f) {
         ExpectError(f.d->LocalControl(base::Context::Background(), "D"), ErrControlUnavailable);
         ExpectError(f.Call("x-1", "system.info", "system"), ErrControlResultRejected);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f(c.config);
    ASSERT_NE(f.d, nullptr);
    if (c.run) c.run(f);
    const base::Error closed = f.d->CloseOwnedJobs();
    if (c.confirmed) {
      EXPECT_FALSE(closed) << closed.Message();
    } else {
      EXPECT_TRUE(base::Is(closed, ErrCompletionNotConfirmed)) << closed.Message();
    }
    EXPECT_FALSE(f.Call("late", "system.info", "system").has_value());
  }
}

TEST(ProcessDispatcher, RefusesBadRequestsWithoutEndingTheCore) {
  CoreFixture f("mode=answer");
  const std::string good = Request("g", "system.info", "system");
  struct Case {
    std::string request;
    base::Error want;
  };
  auto replace = [&](std::string from, std::string to) {
    std::string r = good;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  const Case cases[] = {
      {"[]", ErrNativeRequestRejected},
      {replace("\"type\":\"request\",\"companion", "\"type\":\"result\",\"companion"),
       ErrNativeRequestRejected},
      {replace("\"companion_message\":{", "\"companion_message\":\"x\",\"z\":{"),
       ErrCompanionMessageRejected},
      {replace("\"sequence\":1,", "\"sequence\":1,\n"), ErrCompanionMessageRejected},
      {replace("{\"version\":1,\"session_id\"", "{\"version\":2,\"session_id\""),
       ErrCompanionRequestBinding},
      {replace("\"message_id\":\"g\"", "\"message_id\":\"\""), ErrCompanionRequestBinding},
      {replace("\"sequence\":1,\"type\":\"request\"", "\"sequence\":1,\"type\":\"result\""),
       ErrCompanionRequestBinding},
      {replace("\"payload\":{\"operation\":\"system.info\",", "\"payload\":7,\"x\":{"),
       ErrCompanionPayloadRejected},
      {replace("\"sequence\":1,\"type\":\"request\"", "\"sequence\":1,\"type\":\"cancel\""),
       ErrCategoryOperationMismatch},
  };
  for (const auto& c : cases) {
    ExpectError(f.d->Dispatch(base::Context::Background(), c.request), c.want);
  }
  // Names are matched without regard to case and the last repeat wins.
  EXPECT_TRUE(f.d->Dispatch(base::Context::Background(),
                            replace("\"type\":\"request\",\"companion",
                                    "\"type\":\"x\",\"TYPE\":\"request\",\"companion"))
                  .has_value());
  EXPECT_FALSE(f.d->CloseOwnedJobs());
}

TEST(ProcessDispatcher, StartRequiresEveryPathAndReportsExecFailure) {
  for (auto [p, c, s] :
       {std::tuple{"", "c", "s"}, std::tuple{"p", "", "s"}, std::tuple{"p", "c", ""}}) {
    auto r = startProcessDispatcher(p, c, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrCoreStartPathsRequired));
  }
  platform::ScratchDir dir;
  auto r =
      startProcessDispatcher("/nonexistent/python3", dir.path() + "/core.py", "/nonexistent/s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(platform::ErrnoOf(r.error()), ENOENT);
  EXPECT_NE(r.error().Message().find("execve"), std::string::npos) << r.error().Message();
}

TEST(ProcessDispatcher, ACallWhoseContextEndsEndsTheCore) {
  CoreFixture f("mode=answer");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto held = f.Hold("other");
  auto mine = std::async(std::launch::async, [&, ctx = ctx] {
    return f.d->Dispatch(ctx, Request("mine", "system.hold", "system"));
  });
  f.console->Await("held:mine");
  cancel();
  ExpectError(mine.get(), base::ErrCanceled);
  ExpectError(held.get(), base::ErrCanceled);
  EXPECT_FALSE(f.d->CloseOwnedJobs());  // the core ends normally once its input closes
}

TEST(ProcessDispatcher, ForcedCleanUpKillsTheCoreAndWhatItStarted) {
  // Orphans of the core come to this process, so it can see them gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ProcessDispatcherOptions options;
  options.cleanupWait = std::chrono::milliseconds(200);
  CoreFixture f("mode=ignore-eof", true, options);
  ASSERT_TRUE(f.Call("g-1", "system.info", "system").has_value());
  auto record = f.Record();
  ASSERT_EQ(record["pid"].size(), 1u);
  ASSERT_EQ(record["child"].size(), 1u);
  const pid_t core = std::stoi(record["pid"][0]);
  const pid_t child = std::stoi(record["child"][0]);
  EXPECT_TRUE(base::Is(f.d->CloseOwnedJobs(), ErrCompletionNotConfirmed));
  EXPECT_EQ(::kill(core, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The group kill was sent before Close returned: the child is dead, dying
  // or has SIGKILL pending. Otherwise it would live on; end it so the test cannot hang.
  const bool killed = testkit::KilledOrGone(child);
  if (!killed) ::kill(child, SIGKILL);
  EXPECT_TRUE(killed);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  EXPECT_EQ(record["env"], (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));
  EXPECT_EQ(record["cwd"], std::vector<std::string>{f.coreDir});
  EXPECT_EQ(record["argv"],
            (std::vector<std::string>{QS_FAKE_CORE_PROGRAM, "-E", "-B", "-s", "-S", f.core,
                                      "--e2ee-stdio-dispatch", "--session-file", f.session}));
  std::stringstream copy;
  copy << std::ifstream(f.record + ".session").rdbuf();
  EXPECT_EQ(copy.str(), f.sessionText);
}

// A grandchild of the core that left its group and session (setsid), as a
// daemon does: a forced clean-up ends it whether the core still ran (stuck
// past the end of its input) or had ended with the grandchild holding its
// output.
TEST(ProcessDispatcher, ForcedCleanUpKillsAGrandchildThatLeftTheGroup) {
  struct Case {
    const char* name;
    const char* config;
  };
  const Case cases[] = {
      {"below a stuck core", "mode=ignore-eof\nescape=quiet"},
      {"holding an ended core's output", "mode=answer\nescape=holding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessDispatcherOptions options;
    options.cleanupWait = std::chrono::milliseconds(200);
    CoreFixture f(c.config, true, options);
    ASSERT_TRUE(f.Call("g-1", "system.info", "system").has_value());
    auto record = f.Record();
    ASSERT_EQ(record["escaped"].size(), 1u);
    const pid_t escaped = std::stoi(record["escaped"][0]);
    ASSERT_EQ(::getsid(escaped), escaped) << "not in a session of its own";
    ASSERT_NE(::getpgid(escaped), ::getpgid(std::stoi(record["pid"][0])));
    EXPECT_TRUE(base::Is(f.d->CloseOwnedJobs(), ErrCompletionNotConfirmed));
    // SIGKILL was sent before Close returned. Otherwise it would live on;
    // end it so the test leaves nothing behind.
    const bool killed = testkit::KilledOrGone(escaped);
    if (!killed) ::kill(escaped, SIGKILL);
    EXPECT_TRUE(killed);
    if (!record["child"].empty()) ::kill(std::stoi(record["child"][0]), SIGKILL);
  }
}

TEST(ProcessDispatcher, AWriteHeldUpByWhatTheCoreLeftBehindEndsWithTheCore) {
  CoreFixture f("mode=answer");
  ASSERT_TRUE(f.Call("s", "system.stop-reading", "system").has_value());
  // Nobody reads this line; the core exits once it fills the pipe.
  EXPECT_FALSE(f.Call("big", "system.info", "system", 400000).has_value());
  EXPECT_TRUE(base::Is(f.d->CloseOwnedJobs(), ErrCompletionNotConfirmed));
  auto record = f.Record();
  ASSERT_EQ(record["child"].size(), 1u);
  ::kill(std::stoi(record["child"][0]), SIGKILL);
}

TEST(ProcessDispatcher, WithoutAValidTokenLocalControlIsOff) {
  CoreFixture f("mode=answer", false);
  ExpectError(f.d->LocalControl(base::Context::Background(), "C"), ErrControlUnavailable);
  EXPECT_TRUE(f.Call("a", "system.info", "system").has_value());
  EXPECT_FALSE(f.d->CloseOwnedJobs());
}

TEST(ProcessDispatcher, SixteenConcurrentCallsEachGetTheirOwnResult) {
  CoreFixture f("mode=answer");
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&f, i] {
      return f.Call("c-" + std::to_string(i), "files.read", "files",
                    static_cast<std::size_t>(i) * 1000);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r.has_value()) << ErrorText(r);
    EXPECT_NE(r->find("\"correlation_id\":\"c-" + std::to_string(i) + "\""), std::string::npos);
    EXPECT_NE(r->find("\"request_id\":\"r-c-" + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_FALSE(f.d->CloseOwnedJobs());
}

}  // namespace
}  // namespace e2ee
