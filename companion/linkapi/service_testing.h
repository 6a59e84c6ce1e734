// A service on a test clock, with the strict fake native caller and an
// interceptor the test scripts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "companion/linkapi/service.h"
#include "testkit/fake_native_caller.h"

namespace linkapi {

inline constexpr std::int64_t kTestNowNs = 1767323045'000000000;

class ScriptedInterceptor final : public OperationInterceptor {
 public:
  std::function<InterceptResult(const base::Context&, const Call&)> OnIntercept;
  std::mutex Mu;
  std::vector<std::pair<Call, CallDeadline>> Seen;  // under Mu

  InterceptResult Intercept(const base::Context& ctx, const Call& call, SystemTime,
                            const CallDeadline& deadline) override {
    {
      std::lock_guard lock(Mu);
      Seen.emplace_back(call, deadline);
    }
    if (OnIntercept) return OnIntercept(ctx, call);
    return {};
  }
};

struct ServiceFixture {
  std::atomic<std::int64_t> nowNs{kTestNowNs};
  std::shared_ptr<testkit::FakeNativeCaller> caller =
      std::make_shared<testkit::FakeNativeCaller>("s-1");
  std::shared_ptr<ScriptedInterceptor> interceptor = std::make_shared<ScriptedInterceptor>();

  SystemTime now() const { return SystemTime(std::chrono::nanoseconds(nowNs.load())); }
  Clock clock() {
    return [this] { return now(); };
  }

  ServiceConfig config(std::string type = "companion",
                       std::vector<std::string> caps = {"companion.exec", "companion.files.read",
                                                        "mobile.companion.control"}) {
    caller->Now = clock();
    caller->PhoneEndpoint = type != "companion";
    ServiceConfig c;
    c.EndpointType = std::move(type);
    c.EndpointID = "ep-1";
    c.SessionID = "s-1";
    c.ExpiresAt = now() + std::chrono::hours(1);
    c.GrantVersion = 3;
    c.SequenceBase = std::uint64_t{5} << 20;
    c.Capabilities = std::move(caps);
    c.Caller = caller;
    c.Interceptor = interceptor;
    c.EffectiveGrantHash.fill(0xA5);
    return c;
  }

  std::shared_ptr<Service> build(ServiceConfig c) {
    auto s = newServiceWithClock(std::move(c), clock());
    if (!s) ADD_FAILURE() << s.error();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Service> build(std::string type = "companion") {
    return build(config(std::move(type)));
  }

  static Call call(std::string op, std::string args = "{}") {
    Call c;
    c.RequestID = "req-1";
    c.Operation = std::move(op);
    c.Arguments = std::move(args);
    return c;
  }
};

}  // namespace linkapi
