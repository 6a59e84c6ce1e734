// Serving a committed channel: a real supervisor adopts the test login, the
// host composes the channel and the controller speaks to it over a socket
// pair with the real secure channel.
#include <gtest/gtest.h>

#include "companion/cspapplicationruntime/serve_fixture_testing.h"
#include "companion/linkapi/call.h"

namespace cspapplicationruntime::testing {
namespace {

// A read of one process's output, waiting at most a minute of login time.
std::string ReadCall(std::string_view id) {
  return std::string(R"({"request_id":")") + std::string(id) +
         R"(","operation":"companion_exec_read","arguments":{"process_ref":"p-1"},)" +
         R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
         std::to_string(attachsupervisor::testing_util::kLoginNowMS + 60000) + "}}";
}

std::string CallState(const base::Result<cspapplication::Message>& m) {
  if (!m) return "error: " + std::string(m.error().Message());
  auto r = linkapi::ReadResult(base::AsString(m->Payload));
  if (!r) return "unreadable: " + std::string(base::AsString(m->Payload));
  return r->State + (r->Error ? " " + r->Error->Code + " " + r->Error->Message : "");
}

TEST_F(ServeFixture, ACallReachesTheNativeCallerAndItsAnswerComesBack) {
  native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hello"]})"));
  };
  auto host = MakeHost(Config());
  ASSERT_TRUE(host);
  auto s = Serve(*host, base::Context::Background());
  auto answer = s.pair.Controller->Request(
      "r1", cspapplication::MethodCall,
      base::AsBytes(ReadCall("r1")));
  EXPECT_EQ(CallState(answer), "completed");
  {
    std::lock_guard lock(native->Mu);
    ASSERT_EQ(native->Seen.size(), 1u) << (native->Refused.empty() ? "" : native->Refused[0].Message());
    EXPECT_EQ(native->Seen[0].Operation, "exec.read");
    EXPECT_EQ(native->Seen[0].Sequence, (std::uint64_t{1} << 20) + 1) << "the generation-1 base plus one";
  }
  s.pair.Controller->CloseWrite();
  base::Error err = s.result.get();
  EXPECT_TRUE(err) << "a closed transport is no normal end";
  ExpectNothingHeld();
}

}  // namespace
}  // namespace cspapplicationruntime::testing
