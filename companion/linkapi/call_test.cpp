#include "companion/linkapi/call.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/error_assert.h"

namespace linkapi {
namespace {

using namespace std::chrono;

Result failed(std::string id, APIError error) {
  Result r;
  r.RequestID = std::move(id);
  r.State = "failed";
  r.Error = std::move(error);
  return r;
}

ContextDelta delta(std::uint64_t revision, std::string observedAt) {
  ContextDelta d;
  d.StateRevision = revision;
  d.ObservedAt = std::move(observedAt);
  return d;
}

TEST(LinkAPIJSON, ResultForms) {
  Result plain = failed("r-1", {"DENIED", "a<b>&c", false, "not_executed", {}});
  plain.Context = delta(3, "2026-01-02T03:04:05Z");

  Result details =
      failed("r", {"X", "m\u2028", true, "unknown", {{"z", "[1, 2]"}, {"a", R"({ "k" : "<" })"}}});

  Result completed;
  completed.RequestID = "r";
  completed.State = "completed";
  completed.Result = "{}";
  completed.Evidence = Evidence{"catalog", "2026-01-02T03:04:05.5Z", ""};
  completed.Context = delta(0, "t");
  completed.Context->TransportChanged = false;
  completed.Context->Endpoint = "companion";
  completed.Context->Route = "direct";
  completed.Context->Cleared = {"input", "screen"};

  Result accepted;
  accepted.RequestID = "r";
  accepted.State = "accepted";
  accepted.Effect = "unknown";
  accepted.OperationRef = "op-1";
  accepted.StatusURL = "/v1/operations/op-1";

  struct Row {
    const char* name;
    const Result& result;
    const char* want;
  };
  const Row rows[] = {
      {"failed, retryable false written, empty details left out", plain,
       R"({"request_id":"r-1","state":"failed","error":{"code":"DENIED","message":"a\u003cb\u003e\u0026c","retryable":false,"effect":"not_executed"},"context_delta":{"state_revision":3,"observed_at":"2026-01-02T03:04:05Z"}})"},
      {"details sorted and compacted", details,
       R"({"request_id":"r","state":"failed","error":{"code":"X","message":"m\u2028","retryable":true,"effect":"unknown","details":{"a":{"k":"\u003c"},"z":[1,2]}}})"},
      {"completed with evidence and a present false boolean", completed,
       R"({"request_id":"r","state":"completed","result":{},"evidence":{"kind":"catalog","observed_at":"2026-01-02T03:04:05.5Z"},"context_delta":{"state_revision":0,"observed_at":"t","transport_changed":false,"endpoint":"companion","route":"direct","cleared":["input","screen"]}})"},
      {"accepted", accepted,
       R"({"request_id":"r","state":"accepted","effect":"unknown","operation_ref":"op-1","status_url":"/v1/operations/op-1"})"},
  };
  for (const auto& row : rows) {
    auto got = WriteResult(row.result);
    ASSERT_TRUE(got) << got.error() << row.name;
    EXPECT_EQ(*got, row.want) << row.name;
    // Read back, the record writes the same bytes again.
    auto read = ReadResult(row.want);
    ASSERT_TRUE(read) << read.error() << row.name;
    auto again = WriteResult(*read);
    ASSERT_TRUE(again) << again.error() << row.name;
    EXPECT_EQ(*again, row.want) << row.name;
  }
}

TEST(LinkAPIJSON, ReadResultKeepsRawContextMembersAndRefusesStrangers) {
  const std::string doc =
      R"({"request_id":"r","state":"cancelled","result":{"n":[1,2]},"context_delta":{"state_revision":9,"observed_at":"t","input":{"a":{"x":1},"b":true},"active_window":{"id":2},"windows":[],"screen":null,"permission_changed":true},"effect":"not_executed"})";
  auto read = ASSERT_VALUE(ReadResult(doc));
  EXPECT_EQ(read.Result, R"({"n":[1,2]})");
  ASSERT_TRUE(read.Context);
  EXPECT_EQ(read.Context->Input->at("a"), R"({"x":1})");
  EXPECT_EQ(read.Context->Screen, "null");
  EXPECT_EQ(read.Context->PermissionChanged, std::optional<bool>(true));
  EXPECT_FALSE(read.Context->TransportChanged);
  EXPECT_EQ(ASSERT_VALUE(WriteResult(read)), doc);

  for (const char* bad : {R"({"request_id":"r","state":"failed","extra":1})", "[]", "",
                          R"({"request_id":"r","error":{"code":"X","stack":"y"}})"}) {
    EXPECT_FALSE(ReadResult(bad)) << bad;
  }
}

TEST(LinkAPIJSON, CallNeverWritesBindingsAndRefusesBrokenRaw) {
  Call call;
  call.RequestID = "r";
  call.Operation = "session_status";
  call.Arguments = "{ }";
  call.ExpectedMobileCompanionBinding = "secret-binding";
  call.ApplicationBinding = std::make_shared<ApplicationBinding>();
  auto got = WriteCall(call);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"request_id":"r","operation":"session_status","arguments":{}})");
  call.Deadline = "2026-01-02T03:04:05Z";
  call.IdempotencyKey = "k";
  got = WriteCall(call);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(
      *got,
      R"({"request_id":"r","operation":"session_status","arguments":{},"deadline":"2026-01-02T03:04:05Z","idempotency_key":"k"})");

  call.Arguments = "{";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(WriteCall(call)), ErrRawJSONRejected));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(WriteResult(failed("r", {"X", "m", false, "unknown", {{"a", "nope"}}}))),
      ErrRawJSONRejected));
}

TEST(LinkAPIJSON, TimesKeepNanosecondsWithoutTrailingZeros) {
  const SystemTime base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  struct Row {
    nanoseconds add;
    const char* want;
  };
  for (const Row& row : {Row{0ns, "2026-01-02T03:04:05Z"}, Row{500ms, "2026-01-02T03:04:05.5Z"},
                         Row{1ns, "2026-01-02T03:04:05.000000001Z"},
                         Row{123456780ns, "2026-01-02T03:04:05.12345678Z"}}) {
    EXPECT_EQ(FormatTime(base + row.add), row.want);
  }
  EXPECT_EQ(FormatTime(SystemTime{} - 1ns), "1969-12-31T23:59:59.999999999Z");

  // Known answers from testdata/times.py.
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/linkapi/testdata/times.txt");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto tab = line.find('\t');
    const long long ns = std::stoll(line.substr(0, tab));
    EXPECT_EQ(FormatTime(SystemTime{nanoseconds{ns}}), line.substr(tab + 1)) << ns;
  }
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace linkapi
