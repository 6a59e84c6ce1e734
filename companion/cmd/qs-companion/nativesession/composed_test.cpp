// The registry as the native caller of the application host's composed
// channel: a real supervisor adopts the test login, the controller speaks over
// the real secure channel, and the call ends in the fake core.
#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cspapplicationruntime/serve_fixture_testing.h"

namespace nativesession {
namespace {

class ComposedChannel : public cspapplicationruntime::testing::ServeFixture {};

std::string SystemInfoCall() {
  return R"({"request_id":"r1","operation":"companion_system_info","arguments":{},)"
         R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
         std::to_string(attachsupervisor::testing_util::kLoginNowMS + 60000) + "}}";
}

TEST_F(ComposedChannel, AnAgentCallReachesTheCoreAsSystemInfoAndItsResultComesBack) {
  testing::CorePackage pkg;
  auto registry = productNativeSessions::New(pkg.Config());
  shapeLogin = [](csploginflow::ConnectedChannelResult& r) {
    auto& caps = r.Authorization.EffectiveCapabilities;
    caps.insert(caps.begin() + 1, "companion.system.read");
    auto& classes = r.Authorization.Classifications;
    classes.insert(classes.begin() + 1, {"companion.system.read", "free_execution"});
  };
  cspapplicationruntime::HostConfig c = Config();
  c.Caller = registry;
  host = MakeHost(c);
  ASSERT_TRUE(host);
  auto s = ServeWhenReady(*host, base::Context::Background());
  auto answer =
      s.pair.Controller->Request("r1", cspapplication::MethodCall, base::AsBytes(SystemInfoCall()));
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  const std::string payload(base::AsString(answer->Payload));
  auto result = linkapi::ReadResult(payload);
  ASSERT_TRUE(result) << payload;
  EXPECT_EQ(result->State, "completed") << payload;
  EXPECT_NE(payload.find("\"operation\":\"system.info\""), std::string::npos)
      << "the fake core's own answer: " << payload;

  // The core ran with the session's agent file.
  auto record = pkg.Record();
  ASSERT_EQ(record["argv"].size(), 9u);
  EXPECT_TRUE(record["argv"][8].ends_with("/agent-1.json")) << record["argv"][8];
  EXPECT_NE(pkg.RecordedSession().find("\"session_id\":\"" +
                                       cspapplicationruntime::testing::SessionIDOf(spec) + "\""),
            std::string::npos);

  s.pair.Controller->CloseWrite();
  EXPECT_TRUE(s.result.get());
  EXPECT_TRUE(testing::Names(pkg.runRoot).empty()) << "the channel's end closed the session";
  EXPECT_FALSE(registry->Close());
  ExpectNothingHeld();
}

}  // namespace
}  // namespace nativesession
