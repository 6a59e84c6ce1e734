// One served application channel over a real socket pair and the real login
// secure channel, with the fakes of testkit/application_fakes.h. Only the
// server's tests include it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "companion/agentapi/registry.h"
#include "companion/agentapi/schema.h"
#include "companion/cspapplication/server.h"
#include "testkit/application_controller.h"
#include "testkit/application_fakes.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"

namespace cspapplication {

inline const std::string& ValidDiscoveryDocument() {
  static const std::string doc = [] {
    agentapi::Registry reg = ASSERT_VALUE(agentapi::Load());
    agentapi::Discovery d = ASSERT_VALUE(
        reg.Discovery("companion", "ep-1", "s-1", "2026-01-02T03:04:05Z", 1, std::nullopt));
    d.ContextDelta = R"({"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"})";
    return agentapi::WriteDiscovery(d);
  }();
  return doc;
}

inline const std::string& ValidCatalogDocument() {
  static const std::string doc = [] {
    agentapi::Registry reg = ASSERT_VALUE(agentapi::Load());
    for (const auto& c : ASSERT_VALUE(reg.EndpointCatalogs("companion"))) {
      auto d = reg.CatalogDocument(c.ID, "companion", std::nullopt);
      if (d) return agentapi::WriteCatalogDocument(*d);
    }
    return std::string();
  }();
  return doc;
}

inline std::string CompletedCallDocument(std::string_view requestID) {
  return std::string(R"({"request_id":")") + std::string(requestID) +
         R"(","state":"completed","result":{},"evidence":{"kind":"test","observed_at":"2026-01-02T03:04:05Z"},"context_delta":{"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"}})";
}

inline base::Bytes Bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// `doc` followed by spaces up to `size` bytes (JSON allows trailing space).
inline std::string PaddedTo(std::string doc, std::size_t size) {
  doc.resize(size, ' ');
  return doc;
}

// Yields until `done` holds: for state another task reaches with no event to
// wait on (the ledger's counts).
template <typename Pred>
void WaitUntil(Pred done) {
  while (!done()) std::this_thread::yield();
}

struct ServedChannel {
  testkit::ApplicationChannelPair pair;
  std::shared_ptr<testkit::FakeBindingResolver> resolver =
      std::make_shared<testkit::FakeBindingResolver>();
  std::shared_ptr<testkit::ScriptedDispatcher> dispatcher;
  std::shared_ptr<ResourceLedger> ledger = NewResourceLedger();
  ApplicationServerConfig config;
  std::shared_ptr<Server> server;
  std::future<base::Error> served;

  explicit ServedChannel(std::shared_ptr<testkit::ScriptedDispatcher> d =
                             std::make_shared<testkit::ScriptedDispatcher>())
      : dispatcher(std::move(d)) {
    pair = ASSERT_VALUE(testkit::NewApplicationChannelPair());
    dispatcher->OnDiscovery = [](const base::Context&) -> base::Result<base::Bytes> {
      return Bytes(ValidDiscoveryDocument());
    };
    dispatcher->OnCatalog = [](const base::Context&,
                               std::string_view) -> base::Result<base::Bytes> {
      return Bytes(ValidCatalogDocument());
    };
    dispatcher->OnCall = [](const base::Context&,
                            const InternalCall& call) -> base::Result<base::Bytes> {
      return Bytes(CompletedCallDocument(call.Request.RequestID));
    };
    config.Connection = pair.CompanionConn;
    config.Secure = pair.CompanionSecure;
    config.Ledger = ledger;
    config.ChannelKey = testkit::TestChannelKey();
    config.Dispatcher = dispatcher;
    config.Resolver = resolver;
    config.Contracts = agentapi::ValidateContract;
    config.Context = base::Context::Background();
    config.Now = [] { return base::WallTime::FromUnixMillis(1767323045000); };  // 2026-01-02
  }

  testkit::ApplicationController& controller() { return *pair.Controller; }

  // Puts a gate in front of the companion's writes.
  std::shared_ptr<testkit::GatedConn> Gate() {
    struct unowned final : cspcarrier::Conn {
      std::shared_ptr<cspcarrier::Conn> c;
      base::IOResult Read(base::MutableByteView b) override { return c->Read(b); }
      base::IOResult Write(base::ByteView d) override { return c->Write(d); }
      base::Error Close() override { return c->Close(); }
      base::Error CloseWrite() override { return c->CloseWrite(); }
      cspcarrier::NetAddress LocalAddr() const override { return c->LocalAddr(); }
      cspcarrier::NetAddress RemoteAddr() const override { return c->RemoteAddr(); }
      base::Error SetDeadline(cspcarrier::Deadline t) override { return c->SetDeadline(t); }
      base::Error SetReadDeadline(cspcarrier::Deadline t) override { return c->SetReadDeadline(t); }
      base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
        return c->SetWriteDeadline(t);
      }
    };
    auto inner = std::make_unique<unowned>();
    inner->c = pair.CompanionConn;
    auto gated = std::make_shared<testkit::GatedConn>(std::move(inner));
    config.Connection = gated;
    return gated;
  }

  void Start() {
    server = ASSERT_VALUE(NewServer(config));
    served = std::async(std::launch::async,
                        [s = server] { return s->Serve(base::Context::Background()); });
  }
  base::Error End() { return served.get(); }
  // The channel has not ended (a result is not ready yet).
  bool Serving() {
    return served.valid() && served.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

  base::Result<Message> Call(std::string_view id, std::string_view operation,
                             std::string_view arguments = "{}") {
    return controller().Request(id, MethodCall,
                                Bytes(testkit::CallRequestPayload(id, operation, arguments)));
  }

  ~ServedChannel() {
    if (!server) return;
    server->Close();
    if (served.valid()) served.wait();
  }
};

}  // namespace cspapplication
