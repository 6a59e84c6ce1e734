#include "filebridge/internal/filetransfer/virtualfilepipe/bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "filebridge/internal/filetransfer/virtualfilepipe/helper_process.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/log.h"
#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

namespace virtualfilepipe {
namespace {

namespace fs = std::filesystem;

// A folder item "Docs" (offered id "d1"): Docs, Docs\a.bin (100 KiB),
// Docs\sub, Docs\sub\b.bin (3000 bytes), staged from a source tree by the
// fake service in the item's `pasteMode`.
std::string Scenario(const std::string& source, const std::string& pasteMode) {
  const std::string meta = R"({"modified":"2021-03-04T05:06:07.1234567Z"})";
  auto entry = [&](const char* path, bool dir, int size) {
    return std::string(R"({"path":")") + path + R"(","directory":)" + (dir ? "true" : "false") +
           R"(,"size":)" + std::to_string(size) + R"(,"metadata":)" + meta + "}";
  };
  return R"({"offers":[{"remoteAvailable":true,"remote":{"id":"d1","name":"Docs","directory":true}}],)"
         R"("items":{"d1":{"source":")" +
         source + R"(","paste":")" + pasteMode + R"(","entries":[)" + entry(".", true, 0) + "," +
         entry("a.bin", false, 102400) + "," + entry("sub", true, 0) + "," +
         entry("sub/b.bin", false, 3000) + "]}}}";
}

void WriteRandom(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Served {
  base::Error result;
  std::vector<std::string> report;
  base::ClassicObject counts;
};

class BridgeRun {
 public:
  explicit BridgeRun(const std::string& pasteMode) {
    fs::create_directories(tmp_.path() + "/src/sub");
    WriteRandom(tmp_.path() + "/src/a.bin", 102400);
    WriteRandom(tmp_.path() + "/src/sub/b.bin", 3000);
    fs::create_directories(dest());
    fs::create_directories(tmp_.path() + "/stage");
    peer_ = std::make_unique<testkit::FileServicePeer>(Scenario(tmp_.path() + "/src", pasteMode));
    if (!peer_->Started()) return;
    auto api = OpenAPI(
        testkit::WriteConnectionFile(peer_->Dir(), peer_->URL(), std::string(64, 't'), 0600));
    if (!api) return;
    api_ = *api;
    auto bindings = BindOffer(base::Context::Background(), *api_);
    if (!bindings) return;
    bridge.API = api_;
    bridge.Bindings = *bindings;
    bridge.Stage = tmp_.path() + "/stage";
  }
  bool Ready() const { return !bridge.Bindings.empty(); }
  std::string Output() const { return peer_ ? peer_->Output() : ""; }
  std::string dest() const { return tmp_.path() + "/paste"; }

  // Serves one fake helper running `script`.
  Served Serve(const std::string& script, const base::Context& ctx = base::Context::Background()) {
    const std::string report = tmp_.path() + "/report-" + std::to_string(++runs_);
    ::setenv("QS_FAKE_HELPER_SCRIPT", script.c_str(), 1);
    ::setenv("QS_FAKE_HELPER_REPORT", report.c_str(), 1);
    ::setenv("QS_FAKE_HELPER_DEST", dest().c_str(), 1);
    Served out;
    auto helper = HelperProcess::Start(testkit::WriteFakeHelper(tmp_.path()));
    if (!helper) {
      out.result = helper.error();
      return out;
    }
    out.result = bridge.Serve(ctx, (*helper)->Output(), (*helper)->Input());
    (*helper)->ClosePipes();
    (void)(*helper)->Wait();
    out.report = testkit::ReadHelperReport(report);
    auto counts = api_->Call(base::Context::Background(), "local", "counts",
                             base::ClassicValue::Object({}), 0);
    if (counts && counts->AsObject()) out.counts = *counts->AsObject();
    return out;
  }

  Bridge bridge;

 private:
  testkit::FileBridgeTempDir tmp_;
  std::unique_ptr<testkit::FileServicePeer> peer_;
  std::shared_ptr<APIClient> api_;
  int runs_ = 0;
};

#define START_BRIDGE(run, mode) \
  TESTKIT_REQUIRE_PYTHON3();    \
  BridgeRun run(mode);          \
  ASSERT_TRUE(run.Ready()) << run.Output()

std::size_t Count(const base::ClassicObject& counts, const char* name) {
  const base::ClassicValue* v = counts.Find(name);
  return v != nullptr && v->AsArray() != nullptr ? v->AsArray()->size() : 0;
}

// The answers the helper reported, as "kind:size" or "4:<text>".
std::vector<std::string> Answers(const Served& s) {
  std::vector<std::string> out;
  for (const std::string& line : s.report) {
    auto v = base::ReadClassicObject(line);
    if (!v || v->Find("answer") == nullptr) continue;
    const int kind = static_cast<int>(v->Find("answer")->NumberOr(0));
    if (kind == kindReadFailed) {
      out.push_back("4:" + v->Find("text")->StringOr());
    } else {
      out.push_back(std::to_string(kind) + ":" +
                    std::to_string(static_cast<long>(v->Find("size")->NumberOr(-1))));
    }
  }
  return out;
}

TEST(Serve, RefusedOffers) {
  START_BRIDGE(run, "finish");
  for (const char* script :
       {R"([{"read":[1,0,10]}])", R"([{"frame":3,"payload":"00"}])", R"([{"exit":0}])"}) {
    Served s = run.Serve(script);
    EXPECT_TRUE(base::Is(s.result, ErrOfferNotAccepted)) << script << ": " << s.result;
    EXPECT_EQ(Count(s.counts, "pastes"), 0u) << script;
  }
}

TEST(Serve, EndsOnBadFrames) {
  START_BRIDGE(run, "finish");
  struct Case {
    const char* script;
    base::Error want;
  } cases[] = {
      {R"([{"accept":true},{"frame":9}])", ErrUnexpectedRequest},
      {R"([{"accept":true},{"frame":6,"payload":"010000"}])", ErrInvalidOutcome},
      {R"([{"accept":true},{"frame":7}])", ErrInvalidDestination},
      {R"([{"accept":true},{"frame":7,"payload":"2f00"}])", ErrInvalidDestination},
      {R"([{"accept":true},{"frame":7,"payload":"2fff"}])", ErrInvalidDestination},
      {R"([{"accept":true},{"frame":2,"payload":"000000000000000000000000000000"}])",
       ErrInvalidReadRequest},
      {R"([{"accept":true},{"exit":0}])", base::ErrEOF},
      {R"([{"accept":true},{"dest":""},{"outcome":1},{"exit":0}])", base::ErrEOF},
  };
  for (const Case& c : cases) {
    Served s = run.Serve(c.script);
    EXPECT_TRUE(base::Is(s.result, c.want)) << c.script << ": " << s.result;
    EXPECT_EQ(Count(s.counts, "pastes"), 0u) << c.script;
  }
}

TEST(Serve, ReadsMaterialiseEachItemOnce) {
  START_BRIDGE(run, "finish");
  // 0 Docs, 1 a.bin (102400), 2 sub, 3 sub\b.bin (3000).
  Served s = run.Serve(
      R"([{"accept":true},{"read":[1,102400,10]},{"read":[3,3000,5]},{"read":[1,0,0]},)"
      R"({"read":[0,0,10]},{"read":[1,102000,65536]},{"read":[3,0,65536]},{"read":[9,0,1]},{"exit":0}])");
  EXPECT_TRUE(base::Is(s.result, base::ErrEOF)) << s.result;
  const std::vector<std::string> want = {"3:0",
                                         "3:0",
                                         "3:0",
                                         "4:directory has no byte stream",
                                         "3:400",
                                         "3:3000",
                                         "4:unknown virtual file or oversized read"};
  EXPECT_EQ(Answers(s), want);
  ASSERT_EQ(Count(s.counts, "pastes"), 1u);
  const base::ClassicObject& paste = *s.counts.Find("pastes")->AsArray()->at(0).AsObject();
  EXPECT_EQ(paste.Find("item")->StringOr(), "d1");
  EXPECT_EQ(paste.Find("directory")->StringOr(), run.bridge.Stage);
  EXPECT_TRUE(paste.Find("skipPaths")->IsNull());
  EXPECT_EQ(paste.Find("expectedBytes"), nullptr);
  EXPECT_EQ(paste.Find("names")->AsObject()->Find("sub/b.bin")->StringOr(), "b.bin");
}

TEST(Serve, FailedMaterialisations) {
  struct Case {
    const char* mode;
    std::string text;
    std::size_t pastes;
    std::size_t cancels;
  } cases[] = {
      {"stall", "Dateiübertragung ohne Fortschritt abgebrochen", 2, 2},
      {"question", "Datei benötigt Entscheidung in der Transfer-GUI: conflict", 2, 2},
      {"fail", "paste failed", 2, 2},
      // The root is missing from the stage: each read starts its own job.
      {"noroot", "", 2, 2},
  };
  for (const Case& c : cases) {
    START_BRIDGE(run, c.mode);
    run.bridge.IdleTimeout = std::chrono::milliseconds(400);
    Served s = run.Serve(R"([{"accept":true},{"read":[1,0,10]},{"read":[3,0,10]},{"exit":0}])");
    EXPECT_TRUE(base::Is(s.result, base::ErrEOF)) << c.mode << ": " << s.result;
    const std::vector<std::string> answers = Answers(s);
    ASSERT_EQ(answers.size(), 2u) << c.mode;
    for (const std::string& a : answers) {
      EXPECT_TRUE(a.starts_with("4:")) << c.mode << ": " << a;
      if (!c.text.empty()) {
        EXPECT_EQ(a, "4:" + c.text) << c.mode;
      }
    }
    EXPECT_EQ(Count(s.counts, "pastes"), c.pastes) << c.mode;
    EXPECT_EQ(Count(s.counts, "cancels"), c.cancels) << c.mode;
  }
}

TEST(Serve, CancelFrameWhenTheContextEnds) {
  START_BRIDGE(run, "finish");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Served s = run.Serve(R"([{"accept":true},{"wait":true},{"exit":0}])", ctx);
  EXPECT_TRUE(base::Is(s.result, base::ErrEOF)) << s.result;
  ASSERT_FALSE(s.report.empty());
  EXPECT_EQ(s.report.back(), R"({"ended": "cancel"})");
}

// On Linux "Paste" and "paste" are two folders: a report of the second one
// replaces the snapshot of the first, and the times go where the copy went.
TEST(Serve, DestinationsDifferingInLetterCaseAreTwoFolders) {
  START_BRIDGE(run, "finish");
  const std::string other = run.dest() + "/../Paste";
  fs::create_directories(other);
  std::vector<std::string> warnings;
  run.bridge.OnPasteMetadataWarning = [&](const std::string& w) { warnings.push_back(w); };
  std::vector<std::string> reported;
  run.bridge.OnPasteDestination = [&](const std::string& d) { reported.push_back(d); };
  std::vector<std::uint32_t> outcomes;
  run.bridge.OnPasteOutcome = [&](std::uint32_t e) { outcomes.push_back(e); };
  const std::string first = fs::weakly_canonical(other).string();
  Served s = run.Serve(R"([{"accept":true},{"dest":")" + first +
                       R"("},{"dest":""},{"dest":""},{"copy":{}},)"
                       R"({"outcome":1},{"exit":0}])");
  EXPECT_TRUE(base::Is(s.result, base::ErrEOF)) << s.result;
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(reported, (std::vector<std::string>{first, run.dest(), run.dest()}));
  EXPECT_EQ(outcomes, std::vector<std::uint32_t>{1});
  for (const char* dir : {"/Docs", "/Docs/sub"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((run.dest() + dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mtim.tv_sec, 1614834367) << dir;  // 2021-03-04T05:06:07Z
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700) << dir;
  }
}

// An outcome without the copy bit restores nothing.
TEST(Serve, OutcomeWithoutCopyRestoresNothing) {
  for (int effect : {0, 2}) {
    START_BRIDGE(run, "finish");
    Served s = run.Serve(R"([{"accept":true},{"dest":""},{"copy":{}},{"outcome":)" +
                         std::to_string(effect) + R"(},{"exit":0}])");
    EXPECT_TRUE(base::Is(s.result, base::ErrEOF)) << s.result;
    struct stat st{};
    ASSERT_EQ(::lstat((run.dest() + "/Docs/sub").c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 1614834367) << effect;
  }
}

// A file service in-process: "paste" answers `job`, "events" the next of
// `polls` (the last one again once they run out), each call recorded.
class ScriptedService : public API {
 public:
  std::string job = "j1";
  std::vector<std::string> polls;
  std::vector<std::string> calls;
  std::vector<std::string> pasteArgs;

  base::Result<base::ClassicValue> Call(const base::Context&, std::string_view,
                                        std::string_view method, const base::ClassicValue& args,
                                        std::uint64_t after) override {
    std::lock_guard lock(mu_);
    calls.push_back(std::string(method) + (method == "events" ? "@" + std::to_string(after) : ""));
    if (method == "paste") {
      pasteArgs.push_back(*base::WriteClassicJSON(args));
      return *base::ReadClassicJSON(R"({"job":")" + job + R"("})");
    }
    if (method == "events") {
      const std::string& text = polls.at(std::min(next_++, polls.size() - 1));
      return *base::ReadClassicJSON(text);
    }
    return base::ClassicValue::Null();
  }

 private:
  std::mutex mu_;
  std::size_t next_ = 0;
};

struct Staging {
  testkit::FileBridgeTempDir tmp;
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  Bridge bridge;
  // Item "i1": Docs, Docs\a.bin (size `a`), Docs\b.bin (size `b`), with
  // `skipped` paths; item "i2": c.bin.
  Staging(std::uint64_t a, std::uint64_t b, std::vector<std::string> skipped) {
    fs::create_directories(tmp.path() + "/Docs");
    std::ofstream(tmp.path() + "/Docs/a.bin") << "0123456789";
    auto names = std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{".", "Docs"}, {"a.bin", "a.bin"}, {"b.bin", "b.bin"}});
    auto skip = std::make_shared<std::vector<std::string>>(std::move(skipped));
    auto add = [&](const std::string& name, std::uint64_t size, std::uint32_t attrs,
                   const std::string& rel) {
      Binding x;
      x.Description = {name, size, attrs, 0, 0, 0};
      x.OfferID = "i1";
      x.Relative = rel;
      x.ApprovedNames = names;
      x.SkippedPaths = skip;
      x.ExpectedManifestSHA256 = skip->empty() ? "" : std::string(64, 'e');
      bridge.Bindings.push_back(x);
    };
    add("Docs", 7, 0x10, ".");
    add("Docs\\a.bin", a, 0x80, "a.bin");
    add("Docs\\b.bin", b, 0x80, "b.bin");
    Binding other = bridge.Bindings[1];
    other.OfferID = "i2";
    bridge.Bindings.push_back(other);
    bridge.API = service;
    bridge.Stage = tmp.path();
  }
};

constexpr const char* kFinished = R"([{"sequence":2,"job":"j1","type":"finished"}])";

TEST(Materialize, PartialPasteArguments) {
  Staging st(10, 20, {"c.bin"});
  st.service->polls = {kFinished};
  auto bytes = ASSERT_VALUE(st.bridge.readAt(base::Context::Background(), {1, 2, 5}));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "23456");
  ASSERT_EQ(st.service->pasteArgs.size(), 1u);
  EXPECT_EQ(
      st.service->pasteArgs[0],
      R"({"directory":")" + st.tmp.path() + R"(","expectedBytes":30,"expectedManifestSha256":")" +
          std::string(64, 'e') +
          R"(","item":"i1","names":{".":"Docs","a.bin":"a.bin","b.bin":"b.bin"},"skipPaths":["c.bin"]})");
  // A read past the staged end is answered with what is there.
  auto tail = ASSERT_VALUE(st.bridge.readAt(base::Context::Background(), {1, 8, 100}));
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "89");
  EXPECT_EQ(st.service->pasteArgs.size(), 1u);
}

TEST(Materialize, RefusedBeforeOrAtTheJob) {
  {
    Staging st(std::uint64_t(std::numeric_limits<std::int64_t>::max()), 1, {"c.bin"});
    auto got = st.bridge.readAt(base::Context::Background(), {1, 0, 1});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrSubsetTooLarge)) << got.error();
    EXPECT_TRUE(st.service->calls.empty());
  }
  {
    Staging st(10, 20, {});
    st.service->job = "";
    auto got = st.bridge.readAt(base::Context::Background(), {1, 0, 1});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrNoPasteJob)) << got.error();
    EXPECT_EQ(st.service->calls, std::vector<std::string>{"paste"});
  }
  {
    Staging st(10, 20, {});
    st.service->polls = {R"([{"sequence":1,"job":"j1","type":"question"}])"};
    auto got = st.bridge.readAt(base::Context::Background(), {1, 0, 1});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrQuestionWithoutDetails)) << got.error();
    EXPECT_EQ(st.service->calls, (std::vector<std::string>{"paste", "events@0", "cancel"}));
  }
}

// Progress past the size of the file being read moves no deadline. However
// slowly the polls come, the job ends at the first idle limit, long before
// the events run out.
TEST(Materialize, ProgressBeyondTheFileIsNoProgress) {
  Staging st(10, 20, {});
  st.bridge.IdleTimeout = std::chrono::milliseconds(300);
  // Counted as progress, these would hold the job for 100 polls.
  for (int i = 1; i < 100; ++i)
    st.service->polls.push_back(fmt::format(
        R"([{{"sequence":{},"job":"other","type":"progress","progress":{{"state":"completed","bytes":1}}}},)"
        R"({{"sequence":{},"job":"j1","type":"progress","progress":{{"state":"transferring","bytes":{}}}}}])",
        2 * i, 2 * i + 1, 10 + i));
  auto got = st.bridge.readAt(base::Context::Background(), {1, 0, 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNoProgress)) << got.error();
  ASSERT_GE(st.service->calls.size(), 3u);
  EXPECT_LT(st.service->calls.size(), 50u);
  EXPECT_EQ(st.service->calls[1], "events@0");
  EXPECT_EQ(st.service->calls.back(), "cancel");
}

// The cursor follows every event, other jobs' too.
TEST(Materialize, EventsOfOtherJobsRaiseTheCursor) {
  Staging st(10, 20, {});
  st.service->polls = {
      R"([{"sequence":1,"job":"other","type":"progress","progress":{"state":"completed","bytes":1}},)"
      R"({"sequence":2,"job":"j1","type":"progress","progress":{"state":"transferring","bytes":5}}])",
      R"([{"sequence":4,"job":"other","type":"finished"}])",
      R"([{"sequence":6,"job":"j1","type":"progress","progress":{"state":"verifying","bytes":10}}])",
      R"([{"sequence":7,"job":"j1","type":"finished"}])"};
  auto bytes = ASSERT_VALUE(st.bridge.readAt(base::Context::Background(), {1, 0, 4}));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123");
  EXPECT_EQ(st.service->calls,
            (std::vector<std::string>{"paste", "events@0", "events@2", "events@4", "events@6"}));
}

TEST(FormatMilliseconds, UnitLetters) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {{nanoseconds(0), "0s"},
               {microseconds(400), "0s"},
               {microseconds(600), "1ms"},
               {milliseconds(250), "250ms"},
               {milliseconds(1500), "1.5s"},
               {seconds(1), "1s"},
               {milliseconds(123004), "2m3.004s"},
               {hours(1), "1h0m0s"},
               {milliseconds(999499), "16m39.499s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatMilliseconds(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace virtualfilepipe
