#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

namespace virtualfilepipe {
namespace {

const std::string kToken(64, 't');

base::ClassicValue Args(std::vector<std::pair<std::string, base::ClassicValue>> members) {
  base::ClassicObject o;
  for (auto& [name, value] : members) o.Set(name, std::move(value));
  return base::ClassicValue::Object(std::move(o));
}

class APIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_PYTHON3();
    ASSERT_TRUE(service_.Started()) << service_.Output();
  }
  std::shared_ptr<APIClient> Open(base::Duration limit = kCallTimeLimit) {
    return ASSERT_VALUE(
        OpenAPI(testkit::WriteConnectionFile(service_.Dir(), service_.URL(), kToken, 0600), limit));
  }
  base::Result<base::ClassicValue> CallMethod(API& api, const std::string& method,
                                              base::ClassicValue args = Args({})) {
    return api.Call(base::Context::Background(), "local", method, args, 0);
  }

  testkit::FileServicePeer service_{"{}"};
};

TEST_F(APIClientTest, ConnectionFileRules) {
  const std::string port = std::to_string(service_.Port());
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:" + port, true},
      {"http://127.0.0.1:" + port + "/", false},
      {"http://127.0.0.1:" + port + "/api", false},
      {"http://127.0.0.1:" + port + "?q=1", false},
      {"http://127.0.0.1:" + port + "#f", false},
      {"http://127.1.2.3:" + port, true},
      {"http://localhost:" + port, false},
      {"http://files.example:" + port, false},
      {"http://10.0.0.1:" + port, false},
      {"https://127.0.0.1:" + port, false},
      {"http://user@127.0.0.1:" + port, false},
      {"http://user:pw@127.0.0.1:" + port, false},
      {"http://[::1]:" + port, true},
      {"http://[::ffff:127.0.0.1]:" + port, false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:70000", false},
      {"http://127.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto path = testkit::WriteConnectionFile(service_.Dir(), c.url, kToken, 0600);
    auto api = OpenAPI(path);
    if (c.accepted)
      EXPECT_TRUE(api) << c.url << ": " << api.error();
    else
      EXPECT_RESULT_ERROR(api, ErrInvalidConnection) << c.url;
  }
  for (std::size_t size : {63u, 65u, 0u}) {
    auto path =
        testkit::WriteConnectionFile(service_.Dir(), service_.URL(), std::string(size, 'x'), 0600);
    EXPECT_RESULT_ERROR(OpenAPI(path), ErrInvalidConnection) << size;
  }
  auto any64 =
      testkit::WriteConnectionFile(service_.Dir(), service_.URL(), std::string(64, '~'), 0600);
  EXPECT_TRUE(OpenAPI(any64));
  EXPECT_FALSE(OpenAPI(service_.Dir() + "/missing.json"));
  std::ofstream(service_.Dir() + "/bad.json") << "{\"url\":";
  ::chmod((service_.Dir() + "/bad.json").c_str(), 0600);
  EXPECT_TRUE(base::Is(OpenAPI(service_.Dir() + "/bad.json").error(), base::ErrClassicJSONSyntax));
}

TEST_F(APIClientTest, ConnectionFileWritableByOthersIsRefused) {
  for (mode_t mode : {0620, 0602, 0660, 0666}) {
    auto path = testkit::WriteConnectionFile(service_.Dir(), service_.URL(), kToken, mode);
    EXPECT_RESULT_ERROR(OpenAPI(path), ErrInvalidConnection) << std::oct << mode;
  }
  for (mode_t mode : {0600, 0400, 0644}) {
    auto path = testkit::WriteConnectionFile(service_.Dir(), service_.URL(), kToken, mode);
    EXPECT_TRUE(OpenAPI(path)) << std::oct << mode;
  }
  EXPECT_RESULT_ERROR(OpenAPI(service_.Dir()), ErrInvalidConnection);
}

TEST_F(APIClientTest, CallSendsTheEnvelopeWithItsHeaders) {
  auto api = Open();
  auto result = ASSERT_VALUE(api->Call(base::Context::Background(), "remote", "echo",
                                       Args({{"item", base::ClassicValue::String("i<1>")},
                                             {"limit", base::ClassicValue::Number(16)}}),
                                       7));
  const base::ClassicObject& echo = *result.AsObject();
  EXPECT_EQ(
      echo.Find("body")->StringOr(),
      R"({"after":7,"args":{"item":"i\u003c1\u003e","limit":16},"method":"echo","side":"remote"})");
  EXPECT_EQ(echo.Find("authorization")->StringOr(), "Bearer " + kToken);
  EXPECT_EQ(echo.Find("contentType")->StringOr(), "application/json");
  EXPECT_EQ(echo.Find("path")->StringOr(), "/api");
  EXPECT_EQ(api->Endpoint(), service_.URL() + "/api");

  if (service_.V6Port() != 0) {
    auto v6 = ASSERT_VALUE(OpenAPI(testkit::WriteConnectionFile(
        service_.Dir(), "http://[::1]:" + std::to_string(service_.V6Port()), kToken, 0600)));
    EXPECT_TRUE(CallMethod(*v6, "echo"));
  }
}

TEST_F(APIClientTest, CallArgumentsAreChecked) {
  auto api = Open();
  const auto ctx = base::Context::Background();
  EXPECT_RESULT_ERROR(api->Call(ctx, "global", "echo", Args({}), 0), ErrInvalidCall);
  EXPECT_RESULT_ERROR(api->Call(ctx, "local", "", Args({}), 0), ErrInvalidCall);
  auto big = Args({{"message", base::ClassicValue::String(std::string(kMaxCallBytes, 'm'))}});
  EXPECT_RESULT_ERROR(api->Call(ctx, "local", "echo", big, 0), ErrRequestTooLarge);
  // The token's characters are not checked when the file is read, but one
  // that would end the header line is never sent.
  auto injected = ASSERT_VALUE(OpenAPI(testkit::WriteConnectionFile(
      service_.Dir(), service_.URL(),
      std::string(30, 't') + "\\r\\nX-Injected: 1" + std::string(19, 't'), 0600)));
  auto refused = CallMethod(*injected, "echo");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("POST " + service_.URL() + "/api: "));
  auto counts = ASSERT_VALUE(CallMethod(*api, "counts"));
  EXPECT_EQ(counts.AsObject()->Find("main")->NumberOr(), 1);  // nothing was sent before
}

TEST_F(APIClientTest, RedirectIsRefusedAndItsTargetNeverContacted) {
  auto api = Open();
  auto got = CallMethod(*api, "redirect");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrRedirectRefused));
  EXPECT_EQ(got.error().Message(),
            "POST " + service_.URL() + "/api: file service redirect refused");
  auto counts = ASSERT_VALUE(CallMethod(*api, "counts"));
  EXPECT_EQ(counts.AsObject()->Find("redirected")->NumberOr(-1), 0);
}

TEST_F(APIClientTest, StatusBodyAndErrorRules) {
  auto api = Open();
  auto status = CallMethod(*api, "status", Args({{"code", base::ClassicValue::Number(500)}}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrHTTPStatus));
  EXPECT_EQ(status.error().Message(), "file API returned HTTP 500");

  // The limit holds whether the body's length is declared, chunked or told
  // only by the end of the connection.
  for (const char* framing : {"length", "chunked", "close"}) {
    auto sized = [&](std::size_t size) {
      return CallMethod(*api, "sized",
                        Args({{"size", base::ClassicValue::Number(double(size))},
                              {"framing", base::ClassicValue::String(framing)}}));
    };
    EXPECT_TRUE(sized(kMaxCallBytes)) << framing;
    EXPECT_RESULT_ERROR(sized(kMaxCallBytes + 1), ErrResponseTooLarge) << framing;
  }

  struct Case {
    std::string text;
    std::string message;
  } cases[] = {{"  x  ", "x"}, {"   ", ""}, {"\t\n boom\xe2\x80\x83", "boom"}};
  for (const Case& c : cases) {
    auto got = CallMethod(*api, "error", Args({{"text", base::ClassicValue::String(c.text)}}));
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // A failed call leaves the client usable.
  EXPECT_TRUE(CallMethod(*api, "echo"));
}

TEST_F(APIClientTest, AStallingServiceRunsIntoTheTimeLimitOrTheCallersEnd) {
  auto api = Open(std::chrono::milliseconds(300));
  auto got = CallMethod(*api, "stall");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrCallTimeLimit)) << got.error();
  EXPECT_TRUE(got.error().Message().starts_with("POST " + service_.URL() + "/api: "));

  auto patient = Open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    // Cancels once the service holds the call.
    for (bool held = false; !held;) {
      auto counts = CallMethod(*patient, "counts");
      if (!counts) break;
      for (const auto& tag : *counts->AsObject()->Find("stalled")->AsArray())
        held = held || tag.StringOr() == "patient";
    }
    cancel();
  });
  auto cancelled = patient->Call(ctx, "local", "stall",
                                 Args({{"tag", base::ClassicValue::String("patient")}}), 0);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error();
}

TEST_F(APIClientTest, CallsFromSeveralTasksAtOnce) {
  auto api = Open();
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    tasks.emplace_back([&, i] {
      auto got = api->Call(base::Context::Background(), "local", "echo",
                           Args({{"n", base::ClassicValue::Number(i)}}), 0);
      if (got && got->AsObject()
                         ->Find("envelope")
                         ->AsObject()
                         ->Find("args")
                         ->AsObject()
                         ->Find("n")
                         ->NumberOr(-1) == i)
        ++ok;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace virtualfilepipe
