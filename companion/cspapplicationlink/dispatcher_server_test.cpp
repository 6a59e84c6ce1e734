// The dispatcher behind a served application channel: an oversize result
// reaches the peer as a small failure and the channel goes on.
#include <gtest/gtest.h>

#include <future>

#include "companion/agentapi/schema.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplicationlink/dispatcher_testing.h"
#include "testkit/application_controller.h"
#include "testkit/application_fakes.h"

namespace cspapplicationlink {
namespace {

using namespace testing_util;

constexpr std::int64_t kServerNowMS = 1767323045000;  // 2026-01-02

std::string MutatingCall(std::string_view id, std::string_view key) {
  return std::string(R"({"request_id":")") + std::string(id) +
         R"(","operation":"session_pause","arguments":{},"deadline":{"kind":"execute_by","unix_ms":)" +
         std::to_string(kServerNowMS + 60000) + R"(},"idempotency_key":")" + std::string(key) +
         R"("})";
}

TEST(DispatcherServer, AnOversizeResultIsAFailedCallAndTheChannelLives) {
  auto pair = ASSERT_VALUE(testkit::NewApplicationChannelPair());
  attachsupervisor::MemoryJournalPersistence memory;
  auto journal = ASSERT_VALUE(attachsupervisor::NewOperationJournal(&memory));
  ScriptedAdmission admission;
  auto service = std::make_shared<testkit::FakeAgentCallService>();
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    auto r = testkit::FakeAgentCallService::Completed(
        c, R"({"blob":")" + std::string(59000, 'x') + R"("})");
    r.Context->Windows = R"({"list":")" + std::string(1777, 'w') + R"("})";
    return r;
  };
  auto clock = [] { return base::WallTime::FromUnixMillis(kServerNowMS); };
  auto dispatcher = ASSERT_VALUE(Dispatcher::New(service, journal.get(), &admission, clock));

  cspapplication::ApplicationServerConfig config;
  config.Connection = pair.CompanionConn;
  config.Secure = pair.CompanionSecure;
  config.Ledger = cspapplication::NewResourceLedger();
  config.ChannelKey = testkit::TestChannelKey();
  config.Dispatcher = dispatcher;
  config.Resolver = std::make_shared<testkit::FakeBindingResolver>();
  config.Contracts = agentapi::ValidateContract;
  config.Context = base::Context::Background();
  config.Now = clock;
  auto server = ASSERT_VALUE(cspapplication::NewServer(config));
  auto served = std::async(std::launch::async,
                           [server] { return server->Serve(base::Context::Background()); });

  auto call = [&](std::string_view id) {
    auto m = pair.Controller->Request(id, cspapplication::MethodCall,
                                      base::AsBytes(MutatingCall(id, "key-oversize-0001")));
    EXPECT_TRUE(m) << testkit::ErrorOf(m);
    return m ? std::string(base::AsString(m->Payload)) : std::string();
  };
  const std::string first = call("r1");
  auto doc = ASSERT_VALUE(linkapi::ReadResult(first));
  EXPECT_EQ(ErrorCode(doc), "RESPONSE_TOO_LARGE");
  EXPECT_EQ(doc.Error->Effect, "executed");

  // The retry gets the same small document; the operation ran once.
  const std::string retry = call("r2");
  doc.RequestID = "r2";
  EXPECT_EQ(retry, ASSERT_VALUE(linkapi::WriteResult(doc)));
  EXPECT_EQ(service->Calls.load(), 1);

  // The channel still answers.
  auto discovery = pair.Controller->Request("r3", cspapplication::MethodDiscovery,
                                            base::AsBytes(testkit::DiscoveryRequestPayload()));
  EXPECT_TRUE(discovery) << testkit::ErrorOf(discovery);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << served.get().Message();

  server->Close();
  served.wait();
  server->WaitOperations();
  EXPECT_EQ(admission.live.load(), 0);
}

}  // namespace
}  // namespace cspapplicationlink
