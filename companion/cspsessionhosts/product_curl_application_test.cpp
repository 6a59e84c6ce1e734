#include "companion/cspsessionhosts/product_curl_application.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspsessionhosts/product_curl_testing.h"
#include "companion/linkapi/call.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using testing_util::CallPayload;
using testing_util::MaintenanceList;
using testing_util::RecordingCallers;
using testing_util::ServedCurlAttachment;

TEST(ProductCurlNativeCategories, MaintenanceListAndRefusals) {
  auto categories = productCurlNativeCategories(MaintenanceList());
  ASSERT_TRUE(categories) << testkit::ErrorOf(categories);
  EXPECT_EQ(*categories, (std::vector<std::string>{"desktop", "exec", "files", "input", "privilege",
                                                   "processes", "system", "transfer"}));

  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
  };
  const Case cases[] = {
      {"without companion.exec",
       [](auto& l) { l.erase(std::find(l.begin(), l.end(), "companion.exec")); }},
      {"two swapped", [](auto& l) { std::swap(l[3], l[4]); }},
      {"one added", [](auto& l) { l.push_back("companion.extra"); }},
      {"one replaced", [](auto& l) { l[16] = "mobile.transfer"; }},
      {"empty", [](auto& l) { l.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = MaintenanceList();
    c.change(list);
    EXPECT_RESULT_ERROR(productCurlNativeCategories(list), ErrEffectiveCapability);
  }
}

TEST(ProductNativeSequenceBase, Bounds) {
  struct Case {
    std::uint64_t generation;
    std::optional<std::uint64_t> base;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {1, 1048576},
      {2, 2097152},
      {(std::uint64_t{1} << 44) - 1, ((std::uint64_t{1} << 44) - 1) << 20},
      {std::uint64_t{1} << 44, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    auto got = productNativeSequenceBase(c.generation);
    if (c.base) {
      ASSERT_TRUE(got) << testkit::ErrorOf(got);
      EXPECT_EQ(*got, *c.base);
    } else {
      EXPECT_RESULT_ERROR(got, ErrSequenceGeneration);
    }
  }
}

cspcurlruntime::ApplicationAuthorization VectorAuthorization(std::uint64_t generation) {
  cspcurlruntime::ApplicationAuthorization a;
  for (std::size_t i = 0; i < 32; ++i) a.AttachmentID[i] = static_cast<std::uint8_t>(i + 1);
  a.Binding.AttachmentID = attachsupervisor::AttachmentID(a.AttachmentID);
  a.Binding.BootGeneration = attachsupervisor::testing_util::SampleBoot();
  a.Binding.ChannelSlotID =
      attachsupervisor::ChannelSlotID(attachsupervisor::testing_util::Filled<32>(0x51));
  a.Binding.ChannelGeneration = generation;
  return a;
}

TEST(ProductCurlSessionID, KnownAnswers) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsessionhosts/testdata/session_id.txt");
  ASSERT_TRUE(in);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::uint64_t generation = 0;
    std::string want;
    fields >> generation >> want;
    SCOPED_TRACE(line);
    const std::string got = productCurlSessionID(VectorAuthorization(generation));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 48u);
    EXPECT_TRUE(got.starts_with("curl-"));
    ++lines;
  }
  EXPECT_EQ(lines, 3);
  // The same authorization gives the same identifier; another generation another.
  EXPECT_EQ(productCurlSessionID(VectorAuthorization(1)),
            productCurlSessionID(VectorAuthorization(1)));
  EXPECT_NE(productCurlSessionID(VectorAuthorization(1)),
            productCurlSessionID(VectorAuthorization(2)));
}

class ProductCurlApplicationTest : public ::testing::Test {
 protected:
  base::Result<cspcurlhttp::ApplicationFactory> Factory() {
    return newProductCurlApplicationFactory(served.runtime, "companion", "companion:123456789",
                                            productCurlNativeCategories, callers.Factory());
  }
  std::shared_ptr<cspcurlhttp::Application> Build(
      const cspcurlruntime::ApplicationAuthorization& a) {
    auto factory = Factory();
    EXPECT_TRUE(factory) << testkit::ErrorOf(factory);
    if (!factory) return nullptr;
    auto app = (*factory)(base::Context::Background(), a);
    EXPECT_TRUE(app) << testkit::ErrorOf(app);
    return app ? *app : nullptr;
  }
  // The payload bound as the front binds it, then called.
  linkapi::Result CallThrough(cspcurlhttp::Application& app,
                              const cspcurlruntime::ApplicationAuthorization& a,
                              const std::string& payload) {
    auto call =
        cspapplication::BindCallRequest(base::AsBytes(payload), &app, base::SystemWallClock().Now(),
                                        ServedCurlAttachment::Snapshot(a));
    EXPECT_TRUE(call) << testkit::ErrorOf(call);
    if (!call) return {};
    auto bytes = app.Call(base::Context::Background(), *call);
    EXPECT_TRUE(bytes) << testkit::ErrorOf(bytes);
    if (!bytes) return {};
    auto result = linkapi::ReadResult(base::AsString(*bytes));
    EXPECT_TRUE(result) << testkit::ErrorOf(result) << base::AsString(*bytes);
    return result ? *result : linkapi::Result{};
  }
  std::int64_t InAMinute() const { return *served.now.UnixMillis() + 60000; }

  ServedCurlAttachment served;
  RecordingCallers callers;
};

TEST_F(ProductCurlApplicationTest, CompositionNeedsRuntimeSupervisorEndpointAndFunctions) {
  auto noSupervisor = std::make_shared<testkit::FakeProductCurlRuntime>();
  const auto categories = NativeCategoriesFunc(productCurlNativeCategories);
  struct Case {
    const char* name;
    std::shared_ptr<ProductCurlRuntime> runtime;
    std::string endpoint;
    NativeCategoriesFunc categories;
    ProductCurlCallerFactory callers;
  };
  const Case cases[] = {
      {"no runtime", nullptr, "companion:123456789", categories, callers.Factory()},
      {"no supervisor", noSupervisor, "companion:123456789", categories, callers.Factory()},
      {"no endpoint", served.runtime, "", categories, callers.Factory()},
      {"no categories", served.runtime, "companion:123456789", nullptr, callers.Factory()},
      {"no callers", served.runtime, "companion:123456789", categories, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(newProductCurlApplicationFactory(c.runtime, "companion", c.endpoint,
                                                         c.categories, c.callers),
                        ErrApplicationComposition);
  }
}

TEST_F(ProductCurlApplicationTest, AuthorizationRefusals) {
  auto factory = Factory();
  ASSERT_TRUE(factory) << testkit::ErrorOf(factory);
  using A = cspcurlruntime::ApplicationAuthorization;
  struct Case {
    const char* name;
    std::function<void(A&)> change;
  };
  const Case cases[] = {
      {"attachment differs from snapshot", [](A& a) { a.AttachmentID[0] ^= 1; }},
      {"zero attachment",
       [](A& a) {
         a.AttachmentID = {};
         a.Binding.AttachmentID = {};
       }},
      {"zero consent hash", [](A& a) { a.Binding.ConsentRecordHash = {}; }},
      {"zero grant hash", [](A& a) { a.Binding.EffectiveGrantHash = {}; }},
      {"zero boot", [](A& a) { a.Binding.BootGeneration = {}; }},
      {"zero slot", [](A& a) { a.Binding.ChannelSlotID = {}; }},
      {"generation 0", [](A& a) { a.Binding.ChannelGeneration = 0; }},
      {"grant version 0", [](A& a) { a.Binding.GrantVersion = 0; }},
      {"grant version 2^63", [](A& a) { a.Binding.GrantVersion = std::uint64_t{1} << 63; }},
      {"expiry now", [](A& a) { a.Binding.AuthorizationExpiry = base::SystemWallClock().Now(); }},
      {"no capabilities", [](A& a) { a.EffectiveCapabilities.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    A a = served.Authorization();
    c.change(a);
    EXPECT_RESULT_ERROR((*factory)(base::Context::Background(), a), ErrApplicationAuthorization);
  }
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR((*factory)(ended, served.Authorization()), ErrApplicationAuthorization);
  served.runtime->Now = [] { return base::WallTime(); };
  EXPECT_RESULT_ERROR((*factory)(base::Context::Background(), served.Authorization()),
                      ErrApplicationAuthorization);
  EXPECT_TRUE(callers.configs.empty());
}

TEST_F(ProductCurlApplicationTest, CapabilitiesOtherThanTheMaintenanceListAreRefused) {
  auto factory = Factory();
  ASSERT_TRUE(factory) << testkit::ErrorOf(factory);
  auto a = served.Authorization();
  std::swap(a.EffectiveCapabilities[0], a.EffectiveCapabilities[1]);
  EXPECT_RESULT_ERROR((*factory)(base::Context::Background(), a), ErrEffectiveCapability);
  EXPECT_TRUE(callers.configs.empty());
}

TEST_F(ProductCurlApplicationTest, CallerFactoryFailures) {
  auto factory = Factory();
  ASSERT_TRUE(factory) << testkit::ErrorOf(factory);
  // A caller returned with an error is closed; the factory's text is not passed on.
  callers.buildError = base::Error::Fixed("core would not start");
  EXPECT_RESULT_ERROR((*factory)(base::Context::Background(), served.Authorization()),
                      ErrNativeCallerUnavailable);
  ASSERT_NE(callers.Last(), nullptr);
  EXPECT_EQ(callers.Last()->Closes.load(), 1);

  auto none = newProductCurlApplicationFactory(
      served.runtime, "companion", "companion:123456789", productCurlNativeCategories,
      [](const ProductCurlCallerConfig&) { return ProductCurlCallerBuild{}; });
  ASSERT_TRUE(none) << testkit::ErrorOf(none);
  EXPECT_RESULT_ERROR((*none)(base::Context::Background(), served.Authorization()),
                      ErrNativeCallerUnavailable);
}

TEST_F(ProductCurlApplicationTest, LaterFailuresCloseTheCaller) {
  auto factory = Factory();
  ASSERT_TRUE(factory) << testkit::ErrorOf(factory);
  EXPECT_RESULT_ERROR(
      (*factory)(base::Context::Background(), served.Authorization(std::uint64_t{1} << 44)),
      ErrSequenceGeneration);
  ASSERT_EQ(callers.callers.size(), 1u);
  EXPECT_EQ(callers.callers[0]->Closes.load(), 1);

  auto endpoint = std::make_shared<testkit::FakeEndpointCatalogManager>();
  endpoint->PublishError = base::Error::Fixed("endpoint availability rate limit reached");
  served.runtime->EndpointAPI = endpoint;
  auto app = (*factory)(base::Context::Background(), served.Authorization());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(), "endpoint availability rate limit reached");
  ASSERT_EQ(callers.callers.size(), 2u);
  EXPECT_EQ(callers.callers[1]->Closes.load(), 1);

  // An availability that did not change counts as published.
  endpoint->PublishError = cspendpointcatalog::ErrAvailabilityUnchanged;
  auto ok = (*factory)(base::Context::Background(), served.Authorization());
  ASSERT_TRUE(ok) << testkit::ErrorOf(ok);
  EXPECT_EQ(callers.callers[2]->Closes.load(), 0);
}

TEST_F(ProductCurlApplicationTest, CallsReachTheNativeCallerThroughBothInterceptors) {
  auto start = std::make_shared<testkit::FakeStartAdapter>();
  auto endpoint = std::make_shared<testkit::FakeEndpointCatalogManager>();
  served.runtime->StartLink = start;
  served.runtime->EndpointAPI = endpoint;
  const auto a = served.Authorization();
  auto app = Build(a);
  ASSERT_NE(app, nullptr);

  ASSERT_EQ(callers.configs.size(), 1u);
  const auto& config = callers.configs[0];
  EXPECT_EQ(config.SessionID, productCurlSessionID(a));
  EXPECT_EQ(config.ExpiresAt, served.consent.AuthorizationExpiry);
  EXPECT_EQ(config.NativeCategories, *productCurlNativeCategories(MaintenanceList()));
  ASSERT_TRUE(config.Now);

  {
    std::lock_guard lock(endpoint->Mu);
    ASSERT_EQ(endpoint->Published.size(), 1u);
    const auto& p = endpoint->Published[0];
    EXPECT_EQ(p.EndpointType, "companion");
    EXPECT_EQ(p.Availability, "available");
    EXPECT_EQ(p.Reason, "transport_restored");
    EXPECT_EQ(p.Attachment, a.Binding.AttachmentID);
    EXPECT_EQ(p.Boot, a.Binding.BootGeneration);
  }

  auto discovery = app->Discovery(base::Context::Background());
  ASSERT_TRUE(discovery) << testkit::ErrorOf(discovery);
  const std::string doc(base::AsString(*discovery));
  EXPECT_NE(doc.find("\"type\":\"companion\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("companion:123456789"), std::string::npos) << doc;

  auto result = CallThrough(*app, a, CallPayload("r-1", "companion_system_info"));
  EXPECT_EQ(result.State, "completed");
  auto caller = callers.Last();
  {
    std::lock_guard lock(caller->Native.Mu);
    ASSERT_EQ(caller->Native.Seen.size(), 1u);
    EXPECT_EQ(caller->Native.Seen[0].Operation, "system.info");
    EXPECT_EQ(caller->Native.Seen[0].Category, "system");
    EXPECT_EQ(caller->Native.Seen[0].Sequence, 1048577u);
    EXPECT_TRUE(caller->Native.Refused.empty());
  }
  std::lock_guard startLock(start->Mu);
  std::lock_guard endpointLock(endpoint->Mu);
  EXPECT_EQ(start->Asked, std::vector<std::string>{"companion_system_info"});
  EXPECT_EQ(endpoint->Asked, std::vector<std::string>{"companion_system_info"});
}

TEST_F(ProductCurlApplicationTest, MutatingCallsNeedAKeyAndRunOncePerKey) {
  const auto a = served.Authorization();
  auto app = Build(a);
  ASSERT_NE(app, nullptr);

  const std::string arguments = R"({"path":"/tmp/product-curl-test"})";
  auto unkeyed = cspapplication::BindCallRequest(
      base::AsBytes(CallPayload("r-1", "companion_files_remove", arguments, "", InAMinute())),
      app.get(), base::SystemWallClock().Now(), ServedCurlAttachment::Snapshot(a));
  ASSERT_FALSE(unkeyed);
  EXPECT_TRUE(base::Is(unkeyed.error(), cspapplication::ErrIdempotencyKeyRequired))
      << unkeyed.error();

  const std::int64_t deadline = InAMinute();
  auto first = CallThrough(
      *app, a,
      CallPayload("r-2", "companion_files_remove", arguments, "remove-key-000001", deadline));
  auto second = CallThrough(
      *app, a,
      CallPayload("r-3", "companion_files_remove", arguments, "remove-key-000001", deadline));
  EXPECT_EQ(first.State, "completed");
  EXPECT_EQ(second.State, "completed");
  EXPECT_EQ(second.RequestID, "r-3");
  auto caller = callers.Last();
  std::lock_guard lock(caller->Native.Mu);
  ASSERT_EQ(caller->Native.Seen.size(), 1u);
  EXPECT_EQ(caller->Native.Seen[0].Operation, "files.delete");
}

TEST_F(ProductCurlApplicationTest, WithoutEndpointCatalogManagerOrAnyInterceptor) {
  auto start = std::make_shared<testkit::FakeStartAdapter>();
  for (bool withStart : {true, false}) {
    SCOPED_TRACE(withStart ? "start adapter only" : "no interceptor");
    served.runtime->StartLink = withStart ? start : nullptr;
    const auto a = served.Authorization();
    auto app = Build(a);
    ASSERT_NE(app, nullptr);
    auto result = CallThrough(*app, a, CallPayload("r-1", "companion_system_info"));
    EXPECT_EQ(result.State, "completed");
    EXPECT_FALSE(app->Close());
  }
  std::lock_guard lock(start->Mu);
  EXPECT_EQ(start->Asked, std::vector<std::string>{"companion_system_info"});
}

TEST_F(ProductCurlApplicationTest, CloseRunsOnce) {
  auto endpoint = std::make_shared<testkit::FakeEndpointCatalogManager>();
  served.runtime->EndpointAPI = endpoint;
  const auto a = served.Authorization();
  auto app = Build(a);
  ASSERT_NE(app, nullptr);
  auto caller = callers.Last();
  caller->CloseError = base::Error::Fixed("core stop failed");
  EXPECT_EQ(app->Close().Message(), "core stop failed");
  EXPECT_EQ(app->Close().Message(), "core stop failed");
  EXPECT_EQ(caller->Closes.load(), 1);
  std::lock_guard lock(endpoint->Mu);
  ASSERT_EQ(endpoint->Closed.size(), 1u);
  EXPECT_EQ(endpoint->Closed[0].AttachmentID, a.AttachmentID);
  EXPECT_EQ(endpoint->Closed[0].ChannelGeneration, 1u);
}

TEST_F(ProductCurlApplicationTest, NewGenerationNewSessionAndSequence) {
  // A later generation of the same attachment has its own session and
  // numbers its native requests from its own base.
  const auto a = served.Authorization(3);
  auto app = Build(a);
  ASSERT_NE(app, nullptr);
  EXPECT_NE(callers.configs[0].SessionID, productCurlSessionID(served.Authorization(1)));
  auto result = CallThrough(*app, a, CallPayload("r-1", "companion_system_info"));
  EXPECT_EQ(result.State, "completed");
  auto caller = callers.Last();
  std::lock_guard lock(caller->Native.Mu);
  ASSERT_EQ(caller->Native.Seen.size(), 1u);
  EXPECT_EQ(caller->Native.Seen[0].Sequence, 3u * 1048576u + 1u);
}

}  // namespace
}  // namespace cspsessionhosts
