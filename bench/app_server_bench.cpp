// The application server over loopback TCP with the real login secure
// channel: round trips of discovery and of a read-only call beside a bare
// seal + write + read + open of the same bytes both ways, a full window of
// concurrent calls on 1, 4 and 8 channels of one ledger (one per attachment),
// and the time to answer BACKPRESSURE under a full window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired_timing.h"
#include "companion/agentapi/registry.h"
#include "companion/agentapi/schema.h"
#include "companion/cspapplication/server.h"
#include "companion/cspwire/frame.h"
#include "testkit/application_controller.h"
#include "testkit/application_fakes.h"

namespace {

using namespace cspapplication;

base::Bytes Bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

const std::string& DiscoveryDocument() {
  static const std::string doc = [] {
    auto reg = agentapi::Load();
    auto d = reg->Discovery("companion", "ep-1", "s-1", "2026-01-02T03:04:05Z", 1, std::nullopt);
    d->ContextDelta = R"({"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"})";
    return agentapi::WriteDiscovery(*d);
  }();
  return doc;
}

std::string CallDocument(std::string_view id) {
  return std::string(R"({"request_id":")") + std::string(id) +
         R"(","state":"completed","result":{},"evidence":{"kind":"bench","observed_at":"2026-01-02T03:04:05Z"},"context_delta":{"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"}})";
}

struct Channel {
  testkit::ApplicationChannelPair pair;
  std::shared_ptr<testkit::ScriptedDispatcher> dispatcher = std::make_shared<testkit::ScriptedDispatcher>();
  std::shared_ptr<Server> server;
  std::future<base::Error> served;

  bool Start(std::shared_ptr<ResourceLedger> ledger, std::uint8_t n) {
    auto p = testkit::NewLoopbackApplicationChannelPair();
    if (!p) return false;
    pair = std::move(*p);
    dispatcher->OnDiscovery = [](const base::Context&) -> base::Result<base::Bytes> {
      return Bytes(DiscoveryDocument());
    };
    if (!dispatcher->OnCall)
      dispatcher->OnCall = [](const base::Context&, const InternalCall& c) -> base::Result<base::Bytes> {
        return Bytes(CallDocument(c.Request.RequestID));
      };
    ApplicationServerConfig config;
    config.Connection = pair.CompanionConn;
    config.Secure = pair.CompanionSecure;
    config.Ledger = std::move(ledger);
    config.ChannelKey = testkit::TestChannelKey(n);
    config.Dispatcher = dispatcher;
    config.Resolver = std::make_shared<testkit::FakeBindingResolver>(testkit::ValidBindingSnapshot(n));
    config.Contracts = agentapi::ValidateContract;
    config.Context = base::Context::Background();
    auto s = NewServer(config);
    if (!s) return false;
    server = *s;
    served = std::async(std::launch::async, [s = server] { return s->Serve(base::Context::Background()); });
    return true;
  }
  ~Channel() {
    if (!server) return;
    server->Close();
    served.wait();
    server->WaitOperations();
  }
};

// The floor: the same plaintexts sealed, written, read and opened both ways
// over another loopback connection, with an echo task on the far side.
struct Floor {
  testkit::ApplicationChannelPair pair;
  base::Bytes request, response;
  std::thread echo;
  bool Start(base::Bytes req, base::Bytes resp) {
    auto p = testkit::NewLoopbackApplicationChannelPair();
    if (!p) return false;
    pair = std::move(*p);
    request = std::move(req);
    response = std::move(resp);
    echo = std::thread([this] {
      for (;;) {
        auto frame = cspwire::ReadExpectedFrame(pair.CompanionConn.get(), cspwire::KindLoginSecure);
        if (!frame) return;
        auto plain = pair.CompanionSecure->Open(frame->Payload);
        if (!plain) return;
        auto sealed = pair.CompanionSecure->SealFrame(response);
        if (!sealed || base::WriteAll(*pair.CompanionConn, *sealed)) return;
      }
    });
    return true;
  }
  bool RoundTrip() {
    return !pair.Controller->SendPlaintext(request) && pair.Controller->ReadPlaintext().has_value();
  }
  ~Floor() {
    if (pair.Controller) pair.Controller->Close();
    if (pair.CompanionConn) pair.CompanionConn->Close();
    if (echo.joinable()) echo.join();
  }
};

void RoundTrip(benchmark::State& state, std::uint64_t method, const std::string& payload,
               const std::string& response) {
  auto ledger = NewResourceLedger();
  Channel ch;
  Floor floor;
  if (!ch.Start(ledger, 1) ||
      !floor.Start(*Encode(KindRequest, "r", method, Bytes(payload), "", ""),
                   *Encode(KindResponse, "r", method, Bytes(response), "", ""))) {
    state.SkipWithError("setup failed");
    return;
  }
  std::uint64_t n = 0;
  bench::RunLegs(state, {{"server", [&] {
                            std::string id = "r" + std::to_string(n++);
                            std::string body = method == MethodCall ? testkit::CallRequestPayload(id, "echo") : payload;
                            auto m = ch.pair.Controller->Request(id, method, Bytes(body));
                            return m && m->ErrorCode.empty();
                          }},
                         {"floor", [&] { return floor.RoundTrip(); }}});
}

void BM_DiscoveryRoundTrip(benchmark::State& state) {
  RoundTrip(state, MethodDiscovery, "{}", DiscoveryDocument());
}
BENCHMARK(BM_DiscoveryRoundTrip)->UseRealTime();

void BM_ReadOnlyCallRoundTrip(benchmark::State& state) {
  RoundTrip(state, MethodCall, testkit::CallRequestPayload("r0", "echo"), CallDocument("r0"));
}
BENCHMARK(BM_ReadOnlyCallRoundTrip)->UseRealTime();

// 16 calls in flight on each channel, all answered, per iteration.
void BM_ConcurrentCalls(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  auto ledger = NewResourceLedger();
  std::vector<std::unique_ptr<Channel>> chs;
  for (int c = 0; c < channels; ++c) {
    chs.push_back(std::make_unique<Channel>());
    if (!chs.back()->Start(ledger, static_cast<std::uint8_t>(c + 1))) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> readers;
    std::atomic<bool> ok{true};
    for (auto& ch : chs) {
      for (int i = 0; i < 16; ++i) {
        std::string id = "c" + std::to_string(round) + "-" + std::to_string(i);
        if (ch->pair.Controller->SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo"))))
          ok = false;
      }
      readers.emplace_back([&, c = ch.get()] {
        for (int i = 0; i < 16; ++i) {
          auto m = c->pair.Controller->Read();
          if (!m || !m->ErrorCode.empty()) ok = false;
        }
      });
    }
    for (auto& r : readers) r.join();
    ++round;
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * channels);
}
BENCHMARK(BM_ConcurrentCalls)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// Channel A holds 16 calls and B 8 (the attachment's 24): every further call
// on B is answered BACKPRESSURE at once.
void BM_BackpressureUnderFullWindow(benchmark::State& state) {
  auto ledger = NewResourceLedger();
  auto release = std::make_shared<base::Signal>();
  auto blocking = [release](const base::Context&, const InternalCall& c) -> base::Result<base::Bytes> {
    release->Wait(base::Context::Background());
    return Bytes(CallDocument(c.Request.RequestID));
  };
  Channel a, b;
  a.dispatcher->OnCall = blocking;
  b.dispatcher->OnCall = blocking;
  Floor floor;
  const std::string busy = testkit::CallRequestPayload("bp", "echo");
  if (!a.Start(ledger, 1) || !floor.Start(*Encode(KindRequest, "bp", MethodCall, Bytes(busy), "", ""),
                                          *Encode(KindResponse, "bp", MethodCall, {}, "BACKPRESSURE",
                                                  "Channel is busy; retry later."))) {
    state.SkipWithError("setup failed");
    return;
  }
  // B on A's attachment.
  b.pair = *testkit::NewLoopbackApplicationChannelPair();
  {
    ApplicationServerConfig config;
    config.Connection = b.pair.CompanionConn;
    config.Secure = b.pair.CompanionSecure;
    config.Ledger = ledger;
    config.ChannelKey = testkit::TestChannelKey(2);
    config.Dispatcher = b.dispatcher;
    config.Resolver = std::make_shared<testkit::FakeBindingResolver>(testkit::ValidBindingSnapshot(1));
    config.Contracts = agentapi::ValidateContract;
    config.Context = base::Context::Background();
    b.server = *NewServer(config);
    b.served = std::async(std::launch::async, [s = b.server] { return s->Serve(base::Context::Background()); });
  }
  for (int i = 0; i < 16; ++i) {
    std::string id = "a" + std::to_string(i);
    a.pair.Controller->SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo")));
  }
  for (int i = 0; i < 8; ++i) {
    std::string id = "b" + std::to_string(i);
    b.pair.Controller->SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo")));
  }
  while (ledger->Snapshot(b.server->ChannelKey()).AttachmentInFlight < 24) std::this_thread::yield();
  bench::RunLegs(state, {{"backpressure", [&] {
                            auto m = b.pair.Controller->Request("bp", MethodCall, Bytes(busy));
                            return m && m->ErrorCode == "BACKPRESSURE";
                          }},
                         {"floor", [&] { return floor.RoundTrip(); }}});
  release->Notify();
}
BENCHMARK(BM_BackpressureUnderFullWindow)->UseRealTime();

}  // namespace
