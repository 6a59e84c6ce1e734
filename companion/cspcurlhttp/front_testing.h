// Tests only: a curl front over a real manager (scratch vault, started
// supervisor), with a fake application and a fake local consent, and a reply
// writer that records what the front answered.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/agentapi/registry.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspcurlhttp/server.h"
#include "companion/cspcurlhttp/server_testing.h"
#include "companion/cspcurlruntime/manager_testing.h"
#include "testkit/error_assert.h"

namespace cspcurlhttp::testing_util {

inline std::string CompletedResponse(std::string_view requestID) {
  return R"({"request_id":")" + std::string(requestID) +
         R"(","state":"completed","result":{},"evidence":{"kind":"screen","observed_at":"2026-01-01T00:00:00Z"},"context_delta":{"state_revision":4,"observed_at":"2026-01-01T00:00:00.5Z"}})";
}
inline std::string FailedResponse(std::string_view requestID) {
  return R"({"request_id":")" + std::string(requestID) +
         R"(","state":"failed","error":{"code":"E_1","message":"m","retryable":false,"effect":"not_executed"},"context_delta":{"state_revision":4,"observed_at":"2026-01-01T00:00:00.5Z"}})";
}
inline std::string CallBody(std::string_view operation, std::string_view arguments = "{}") {
  return R"({"request_id":"req-1","operation":")" + std::string(operation) + R"(","arguments":)" +
         std::string(arguments) + "}";
}

// Offers "session_end" and "echo" (read only); refuses arguments holding
// "bad". Its answers can be replaced per test.
class FakeApp final : public Application {
 public:
  using CallFn = std::function<base::Result<base::Bytes>(const base::Context&,
                                                         const cspapplication::InternalCall&)>;
  base::Result<base::Bytes> Call(const base::Context& ctx,
                                 const cspapplication::InternalCall& call) override {
    ++calls;
    if (onCall) return onCall(ctx, call);
    return base::ToBytes(CompletedResponse(call.Request.RequestID));
  }
  base::Result<base::Bytes> Catalog(const base::Context&, std::string_view id) override {
    auto doc = Registry().CatalogDocument(id, "companion", std::nullopt);
    if (!doc) return std::unexpected(doc.error());
    return base::ToBytes(agentapi::WriteCatalogDocument(*doc));
  }
  base::Result<base::Bytes> Discovery(const base::Context&) override {
    if (onDiscovery) onDiscovery();
    auto doc =
        Registry().Discovery("companion", "ep-1", "s-1", "2026-01-01T00:00:00Z", 1, std::nullopt);
    if (!doc) return std::unexpected(doc.error());
    doc->ContextDelta = R"({"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"})";
    return base::ToBytes(agentapi::WriteDiscovery(*doc));
  }
  std::optional<cspapplication::OperationPolicy> Operation(std::string_view name) override {
    if (name == "session_end" || name == "echo")
      return cspapplication::OperationPolicy{"read_only", true};
    return std::nullopt;
  }
  base::Error ValidateArguments(std::string_view, std::string_view arguments) override {
    if (arguments.find("\"bad\"") != std::string_view::npos)
      return base::Error::Fixed("arguments refused");
    return {};
  }
  base::Error Close() override {
    ++closes;
    closed.Notify();
    return {};
  }

  static const agentapi::Registry& Registry() {
    static const agentapi::Registry r = *agentapi::Load();
    return r;
  }

  CallFn onCall;
  std::function<void()> onDiscovery;  // runs first, on the request's task
  base::Signal closed;
  std::atomic<int> calls{0};
  std::atomic<int> closes{0};
};

// Records the one reply; fails it when `fail` is set.
class RecordingWriter final : public rawendpoint::ReplyWriter {
 public:
  base::Error Reply(const rawendpoint::Response& r) override {
    if (replied) return rawendpoint::ErrReplyRepeated;
    replied = true;
    got = r;
    return fail;
  }
  rawendpoint::Response got;
  bool replied = false;
  base::Error fail;
};

inline std::string DescriptorJSON(const cspcurl::Descriptor& d) {
  // Reserved whole, so that no outgrown copy of the secret is freed.
  std::string out;
  out.reserve(4096 + 6 * (d.Secret.size() + d.AttachmentID.size() + d.EndpointID.size() +
                          d.SPKIPin.size() + d.Audience.size() + d.Route.size()));
  out += "{";
  auto str = [&](std::string_view name, std::string_view v) {
    if (out.size() > 1) out += ',';
    cspapplication::AppendJSONString(out, name);
    out += ':';
    cspapplication::AppendJSONString(out, v);
  };
  auto num = [&](std::string_view name, std::uint64_t v) {
    if (out.size() > 1) out += ',';
    cspapplication::AppendJSONString(out, name);
    out += ':' + std::to_string(v);
  };
  auto list = [&](std::string_view name, const std::vector<std::string>& v) {
    if (out.size() > 1) out += ',';
    cspapplication::AppendJSONString(out, name);
    out += ":[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      cspapplication::AppendJSONString(out, v[i]);
    }
    out += ']';
  };
  num("version", d.Version);
  str("profile", d.Profile);
  str("secret", d.Secret);
  str("attachment_id", d.AttachmentID);
  str("identity_kind", d.IdentityKind);
  str("endpoint_id", d.EndpointID);
  str("spki_pin", d.SPKIPin);
  str("audience", d.Audience);
  str("route", d.Route);
  list("requested_capabilities", d.RequestedCapabilities);
  list("capability_ceiling", d.CapabilityCeiling);
  num("issued_at_ms", d.IssuedAtMS);
  num("redeem_by_ms", d.RedeemByMS);
  num("absolute_expires_at_ms", d.AbsoluteExpiresAtMS);
  str("boot_generation", d.BootGeneration);
  return out + "}";
}

using ConsentFn =
    std::function<base::Result<ConsentDecision>(const base::Context&, const PendingConsent&)>;

class FrontTest : public cspcurlruntime::testing_util::ManagerTest {
 protected:
  static constexpr const char* kHost = "curl.test";

  void SetUp() override {
    auto expiry = base::SystemWallClock().Now().Add(std::chrono::hours(1));
    ASSERT_TRUE(expiry);
    identity = ASSERT_VALUE(rawendpoint::NewIdentity(kHost, *expiry));
    servingPin = identity.SPKIPin;
    ASSERT_NO_FATAL_FAILURE(cspsupervisor::testing_util::VaultTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Build(3));  // room for several attachments at once
    wall.Advance(std::chrono::seconds(1));
    server = ASSERT_VALUE(Server::New(MakeConfig()));
  }
  void TearDown() override {
    if (server) (void)server->Close();
    server.reset();
    run.cancel();
    ManagerTest::TearDown();
  }

  Config MakeConfig() {
    Config c;
    c.Manager = manager;
    c.Binding = Serving();
    c.Identity = identity.Clone();
    c.Consent = [this](const base::Context& ctx, const PendingConsent& p) {
      {
        // The supervisor forgets an attachment once it ends; keep it to
        // read its end reason.
        auto attachment = SupervisorAttachment(p.AttachmentID);
        std::lock_guard lock(mu);
        pendings.push_back(p);
        attachments[p.AttachmentID] = attachment;
      }
      if (consent) return consent(ctx, p);
      return base::Result<ConsentDecision>(
          ConsentDecision{Consent(p.AttachmentID, kStartMS + 2), true});
    };
    c.Application = [this](const base::Context&, const cspcurlruntime::ApplicationAuthorization&)
        -> base::Result<std::shared_ptr<Application>> {
      auto app = std::make_shared<FakeApp>();
      std::lock_guard lock(mu);
      apps.push_back(app);
      return std::shared_ptr<Application>(app);
    };
    c.Context = run.ctx;
    c.Clock = &wall;
    c.Timers = &continuous.Timers();
    c.AuthorizationStateChanged = [this](std::size_t n) {
      std::function<void(std::size_t)> told;
      {
        std::lock_guard lock(mu);
        counts.push_back(n);
        told = onCount;
      }
      if (told) told(n);
    };
    return c;
  }

 public:
  struct Reply {
    unsigned status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string Field(std::string_view name) const {
      for (const auto& [n, v] : fields)
        if (n == name) return v;
      return {};
    }
  };

 protected:
  Reply Serve(std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> fields = {}, std::string body = {},
              int tls = 0x0303, base::Error writeFails = {}) {
    rawendpoint::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.fields = std::move(fields);
    if (!body.empty()) r.fields.emplace_back("Content-Length", std::to_string(body.size()));
    base::MemoryReader reader(base::AsBytes(body));
    RecordingWriter w;
    w.fail = writeFails;
    server->ServeHTTP(rawendpoint::Exchange{run.ctx, tls, &reader}, r, w);
    EXPECT_TRUE(w.replied);
    return {w.got.status, w.got.body, w.got.fields};
  }

  static std::vector<std::pair<std::string, std::string>> JSONType() {
    return {{"Content-Type", "application/json"}};
  }

  // A fresh descriptor's JSON, and its attachment.
  std::string DescriptorBody(cspcurl::AttachmentID* id = nullptr) {
    cspcurl::Descriptor d = IssueAt(kStartMS);
    if (id) *id = cspcurlruntime::testing_util::IDOf(d);
    return DescriptorJSON(d);
  }

  // Redeems a fresh descriptor; the "Authorization" value of the bearer line.
  std::string Redeem(cspcurl::AttachmentID* id = nullptr) {
    Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), DescriptorBody(id));
    EXPECT_EQ(r.status, 201u) << r.body;
    constexpr std::string_view kPrefix = "Authorization: ";
    if (!r.body.starts_with(kPrefix) || !r.body.ends_with("\n")) return {};
    return r.body.substr(kPrefix.size(), r.body.size() - kPrefix.size() - 1);
  }

  std::vector<std::pair<std::string, std::string>> Bearer(const std::string& value,
                                                          bool json = false) {
    std::vector<std::pair<std::string, std::string>> f{{"Authorization", value}};
    if (json) f.emplace_back("Content-Type", "application/json");
    return f;
  }

  // Waits until a delivered session end has started its wait: its timer is
  // armed on the front's timers (whose clock only the test moves).
  bool SessionEndWaitArmed() {
    return base::timer_testing::WaitForTimerDueAt(
        continuous.Timers(), continuous.Now() + kSessionEndDelay, std::chrono::seconds(30));
  }

  std::shared_ptr<FakeApp> App(std::size_t i) {
    std::lock_guard lock(mu);
    return i < apps.size() ? apps[i] : nullptr;
  }
  std::vector<std::size_t> Counts() {
    std::lock_guard lock(mu);
    return counts;
  }

  std::string Reason(const cspcurl::AttachmentID& id) {
    std::shared_ptr<attachsupervisor::AttachmentContext> a;
    {
      std::lock_guard lock(mu);
      a = attachments[id];
    }
    return a ? attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason
             : std::string("(none)");
  }

  rawendpoint::Identity identity;
  base::ManualContinuousClock continuous;
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  std::shared_ptr<Server> server;
  ConsentFn consent;
  std::mutex mu;
  std::function<void(std::size_t)> onCount;  // under mu
  std::vector<PendingConsent> pendings;
  std::vector<std::shared_ptr<FakeApp>> apps;
  std::vector<std::size_t> counts;
  std::map<cspcurl::AttachmentID, std::shared_ptr<attachsupervisor::AttachmentContext>> attachments;
};

}  // namespace cspcurlhttp::testing_util
