#include "companion/linkapi/native.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cmake/test_source_root.h"
#include "testkit/error_assert.h"

namespace linkapi {
namespace {

// Bytes from `start` upward.
class countingRandom final : public base::Random {
 public:
  explicit countingRandom(std::uint8_t start) : next_(start) {}
  void Fill(base::MutableByteView buf) override {
    for (auto& b : buf) b = next_++;
  }

 private:
  std::uint8_t next_;
};

std::map<std::string, std::string> knownAnswers() {
  std::ifstream in(std::string(qs_test::SourceRoot()) +
                   "/companion/linkapi/testdata/native_request.txt");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

SystemTime fromNanos(std::int64_t ns) { return SystemTime(std::chrono::nanoseconds(ns)); }

TEST(NativeRequest, KnownAnswers) {
  auto want = knownAnswers();
  ASSERT_EQ(want.size(), 3u);
  countingRandom r(0), m(0x20);
  const std::string requestID = randomID("r-", r), messageID = randomID("m-", m);
  EXPECT_EQ("ids " + want["ids"], "ids " + requestID + " " + messageID);
  EXPECT_EQ(requestID.size(), 26u);

  auto translated = translateCompanion(
      "companion_exec_run", R"({"command":"ls","timeout_ms":1500,"environment":{"A":"<b>&"},)"
                            R"("stdout":{"overflow":"artifact","inline_max_bytes":4096}})");
  ASSERT_TRUE(translated) << translated.error();
  EXPECT_EQ(translated->Operation, "exec.run");
  EXPECT_EQ(translated->Category, "exec");
  NativeRequest req{"s-1",
                    requestID,
                    "exec",
                    fromNanos(1767323045123456789),
                    messageID,
                    1048577,
                    translated->Operation,
                    translated->Arguments,
                    "",
                    ""};
  auto bytes = WriteNativeRequest(req);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, want["exec_run"]);

  NativeRequest hybrid{"s-1",
                       requestID,
                       "desktop",
                       fromNanos(1767323045999999999),
                       messageID,
                       7,
                       "desktop.artifact_read",
                       R"({"artifact_ref":"companion:abc"})",
                       "idem-1",
                       "binding-1"};
  bytes = WriteNativeRequest(hybrid);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, want["hybrid"]);
}

TEST(NativeRequest, ArgumentsMustBeAnObject) {
  NativeRequest req{"s-1", "r-1", "exec", fromNanos(1), "m-1", 1, "exec.run", "[]", "", ""};
  EXPECT_FALSE(WriteNativeRequest(req));
}

TEST(TranslateCompanion, Rows) {
  struct row {
    std::string op, args, native, category, nativeArgs, error;
  };
  const std::string outOfInline = "stdout inline limit is outside advertised bounds";
  const std::string outOfArtifact = "stdout artifact limit is outside advertised bounds";
  const std::string persistent = "persistent output artifacts are unsupported";
  const std::vector<row> rows = {
      {"session_resume", "{}", "session.pause", "session", R"({"paused":false})", ""},
      {"session_pause", R"({"paused":false})", "session.pause", "session", R"({"paused":true})",
       ""},
      {"session_pause", "null", "session.pause", "session", R"({"paused":true})", ""},
      {"session_status", "[1]", "session.status", "session", "{}", ""},
      {"companion_process_status", R"({"pid":4})", "processes.list", "processes", R"({"pid":4})",
       ""},
      {"companion_process_terminate", "{}", "processes.cancel", "processes", "{}", ""},
      {"companion_files_remove", "{}", "files.delete", "files", "{}", ""},
      {"companion_privilege_request", "{}", "privilege.prepare_helper", "privilege", "{}", ""},
      {"artifact_read", "{}", "desktop.artifact_read", "desktop", "{}", ""},
      {"companion_exec_run", R"({"timeout_ms":1500})", "exec.run", "exec",
       R"({"timeout_seconds":1.5})", ""},
      {"companion_exec_run", R"({"timeout_ms":"x"})", "exec.run", "exec", R"({"timeout_ms":"x"})",
       ""},
      {"companion_exec_open", R"({"environment":{"K":"v"}})", "exec.open", "exec",
       R"({"env":{"K":"v"}})", ""},
      {"companion_exec_open", R"({"stdout":{"overflow":"artifact"}})", "", "", "", persistent},
      {"companion_exec_open", R"({"stdout":{"inline_max_bytes":1023}})", "", "", "", outOfInline},
      {"companion_exec_open", R"({"stdout":{"inline_max_bytes":1024.5}})", "", "", "", outOfInline},
      {"companion_exec_open", R"({"stdout":{"inline_max_bytes":"2048"}})", "", "", "", outOfInline},
      {"companion_exec_open", R"({"stdout":{"inline_max_bytes":262144}})", "exec.open", "exec",
       R"({"output_limit":262144})", ""},
      {"companion_exec_open", R"({"stdout":{"inline_max_bytes":262145}})", "", "", "", outOfInline},
      {"companion_exec_open", R"({"stdout":{"artifact_max_bytes":262144}})", "", "", "",
       persistent},
      {"companion_exec_run", R"({"stdout":{"artifact_max_bytes":1073741824}})", "exec.run", "exec",
       R"({"output_artifact_max_bytes":1073741824})", ""},
      {"companion_exec_run", R"({"stdout":{"artifact_max_bytes":1073741825}})", "", "", "",
       outOfArtifact},
      {"companion_exec_run", R"({"stdout":{"artifact_max_bytes":262143}})", "", "", "",
       outOfArtifact},
      {"companion_exec_run", R"({"stdout":{"overflow":"truncate"}})", "exec.run", "exec",
       R"({"output_overflow":"truncate"})", ""},
      {"companion_exec_run", R"({"stdout":{"overflow":7}})", "exec.run", "exec", "{}", ""},
      {"companion_exec_run", R"({"stdout":{"overflow":"spill"}})", "", "", "",
       "unsupported stdout overflow policy"},
      {"companion_exec_run", R"({"stdout":"all"})", "", "", "",
       "stdout policy must be a bounded object"},
      {"input_release_all", "{}", "", "", "",
       "input_release_all is catalogued but not implemented by this Companion revision"},
      {"companion_files_mkdir", "{}", "", "", "",
       "companion_files_mkdir is catalogued but not implemented by this Companion revision"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op + " " + r.args);
    auto got = translateCompanion(r.op, r.args);
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Operation, r.native);
    EXPECT_EQ(got->Category, r.category);
    EXPECT_EQ(got->Arguments, r.nativeArgs);
  }
}

TEST(TranslateMobile, Rows) {
  struct row {
    std::string op, catalog, error;
  };
  const std::vector<row> rows = {
      {"session_status", "session", ""},
      {"input_release_all", "input.safety", ""},
      {"artifact_read", "artifact", ""},
      {"mobile_camera_capture", "mobile.camera", ""},
      {"session_status", "mobile.status", "session_status Mobile catalog binding rejected"},
      {"companion_exec_run", "companion.exec", "companion_exec_run is not a Mobile operation"},
      {"mobile_camera_capture", "camera", "mobile_camera_capture is not a Mobile operation"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    auto got = translateMobile(r.op, R"({"a":[1,2]})", r.catalog);
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Operation, r.op);
    EXPECT_EQ(got->Category, r.catalog);
    EXPECT_EQ(got->Arguments, R"({"a":[1,2]})");
  }
}

TEST(HybridCompanionArtifactRoute, Rows) {
  EXPECT_TRUE(hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":"companion:"})"));
  EXPECT_TRUE(hybridCompanionArtifactRoute("artifact_stat", R"({"artifact_ref":"companion:x"})"));
  EXPECT_TRUE(
      hybridCompanionArtifactRoute("artifact_release", R"({"artifact_ref":"companion:x"})"));
  EXPECT_FALSE(hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":"companion"})"));
  EXPECT_FALSE(
      hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":"mobile:abcdef"})"));
  EXPECT_FALSE(hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":7})"));
  EXPECT_FALSE(hybridCompanionArtifactRoute("artifact_read", "not json"));
  EXPECT_FALSE(
      hybridCompanionArtifactRoute("context_snapshot", R"({"artifact_ref":"companion:x"})"));
}

TEST(NativeRuntimeContext, InputAndScreen) {
  EXPECT_FALSE(nativeRuntimeContext(""));
  EXPECT_FALSE(nativeRuntimeContext("{}"));
  EXPECT_FALSE(nativeRuntimeContext(R"({"input":1})"));
  EXPECT_FALSE(nativeRuntimeContext("[1]"));
  auto d = nativeRuntimeContext(R"({"input":{"held":["ctrl"]},"screen":{"w":2},"other":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Input->at("held"), R"(["ctrl"])");
  EXPECT_EQ(d->Screen, R"({"w":2})");
  EXPECT_EQ(d->StateRevision, 0u);
  EXPECT_TRUE(d->ObservedAt.empty());
}

}  // namespace
}  // namespace linkapi
