// The application server over loopback TCP with the real login secure
// channel: round trips of discovery and of a read-only call beside a bare
// seal + write + read + open of the same bytes both ways, a full window of
// concurrent calls on 1, 4 and 8 channels of one ledger (one per attachment),
// eight of them beside one, turn about, and the time to answer BACKPRESSURE
// under a full window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wall_time.h"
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
  std::shared_ptr<testkit::ScriptedDispatcher> dispatcher =
      std::make_shared<testkit::ScriptedDispatcher>();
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
      dispatcher->OnCall = [](const base::Context&,
                              const InternalCall& c) -> base::Result<base::Bytes> {
        return Bytes(CallDocument(c.Request.RequestID));
      };
    ApplicationServerConfig config;
    config.Connection = pair.CompanionConn;
    config.Secure = pair.CompanionSecure;
    config.Ledger = std::move(ledger);
    config.ChannelKey = testkit::TestChannelKey(n);
    config.Dispatcher = dispatcher;
    config.Resolver =
        std::make_shared<testkit::FakeBindingResolver>(testkit::ValidBindingSnapshot(n));
    config.Contracts = agentapi::ValidateContract;
    config.Context = base::Context::Background();
    auto s = NewServer(config);
    if (!s) return false;
    server = *s;
    served = std::async(std::launch::async,
                        [s = server] { return s->Serve(base::Context::Background()); });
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
// over another loopback connection, with an echo task on the far side. With
// handOff the echo task reads and opens and hands each record to a second
// task that seals and writes the answer: the one hand-off between a reader
// and the task that answers which the server's design keeps, measured.
struct Floor {
  testkit::ApplicationChannelPair pair;
  base::Bytes request, response;
  std::thread echo, answer;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;  // records opened and not yet answered
  bool stop = false;
  bool Start(base::Bytes req, base::Bytes resp, bool handOff = false) {
    auto p = testkit::NewLoopbackApplicationChannelPair();
    if (!p) return false;
    pair = std::move(*p);
    request = std::move(req);
    response = std::move(resp);
    if (handOff)
      answer = std::thread([this] {
        for (;;) {
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stop || waiting > 0; });
            if (stop) return;
            --waiting;
          }
          if (!reply()) return;
        }
      });
    echo = std::thread([this, handOff] {
      for (;;) {
        auto frame = cspwire::ReadExpectedFrame(pair.CompanionConn.get(), cspwire::KindLoginSecure);
        if (!frame) break;
        auto plain = pair.CompanionSecure->Open(frame->Payload);
        if (!plain) break;
        if (!handOff) {
          if (!reply()) break;
          continue;
        }
        {
          std::lock_guard lock(mu);
          ++waiting;
        }
        cv.notify_one();
      }
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
    });
    return true;
  }
  bool reply() {
    auto sealed = pair.CompanionSecure->SealFrame(response);
    return sealed && !base::WriteAll(*pair.CompanionConn, *sealed);
  }
  bool RoundTrip() {
    return !pair.Controller->SendPlaintext(request) && pair.Controller->ReadPlaintext().has_value();
  }
  ~Floor() {
    if (pair.Controller) pair.Controller->Close();
    if (pair.CompanionConn) pair.CompanionConn->Close();
    if (echo.joinable()) echo.join();
    if (answer.joinable()) answer.join();
  }
};

// Legs: the server; the floor; the floor with one hand-off; and the checks
// the server makes of a read-only call that the floor does not (envelope
// decoding, binding the call, checking its answer, encoding the response),
// run on this thread, so floor + checks + one hand-off bounds the path.
void RoundTrip(benchmark::State& state, std::uint64_t method, const std::string& payload,
               const std::string& response) {
  auto ledger = NewResourceLedger();
  Channel ch;
  Floor floor, handOff;
  const base::Bytes request = *Encode(KindRequest, "r", method, Bytes(payload), "", "");
  const base::Bytes answer = *Encode(KindResponse, "r", method, Bytes(response), "", "");
  if (!ch.Start(ledger, 1) || !floor.Start(request, answer) ||
      !handOff.Start(request, answer, true)) {
    state.SkipWithError("setup failed");
    return;
  }
  const BindingSnapshot binding = ApplicationSnapshot(testkit::ValidBindingSnapshot(1));
  std::uint64_t n = 0;
  bench::RunLegs(
      state,
      {{"server",
        [&] {
          std::string id = "r" + std::to_string(n++);
          std::string body =
              method == MethodCall ? testkit::CallRequestPayload(id, "echo") : payload;
          auto m = ch.pair.Controller->Request(id, method, Bytes(body));
          return m && m->ErrorCode.empty();
        }},
       {"floor", [&] { return floor.RoundTrip(); }},
       {"handoff", [&] { return handOff.RoundTrip(); }},
       {"checks", [&] {
          auto m = Decode(request);
          if (!m) return false;
          if (method == MethodCall) {
            auto call = BindCallRequest(m->Payload, ch.dispatcher.get(),
                                        base::SystemWallClock().Now(), binding);
            if (!call || ValidateCallResponse(response, "r0")) return false;
          } else if (agentapi::ValidateContract("discovery", response)) {
            return false;
          }
          return Encode(KindResponse, m->RequestID, method, Bytes(response), "", "").has_value();
        }}});
}

void BM_DiscoveryRoundTrip(benchmark::State& state) {
  RoundTrip(state, MethodDiscovery, "{}", DiscoveryDocument());
}
BENCHMARK(BM_DiscoveryRoundTrip)->UseRealTime();

void BM_ReadOnlyCallRoundTrip(benchmark::State& state) {
  RoundTrip(state, MethodCall, testkit::CallRequestPayload("r0", "echo"), CallDocument("r0"));
}
BENCHMARK(BM_ReadOnlyCallRoundTrip)->UseRealTime();

// Controllers of several channels, each sending and reading on a thread of
// its own, started once, so the controllers do not queue behind one another
// and no round starts a thread: what is measured is the servers sharing one
// ledger. A round puts 16 calls in flight on each of the first n channels
// and waits for every answer.
class Drivers {
 public:
  explicit Drivers(std::vector<std::unique_ptr<Channel>>& chs) {
    for (std::size_t c = 0; c < chs.size(); ++c)
      threads_.emplace_back([this, c, ch = chs[c].get()] { drive(c, ch); });
  }
  ~Drivers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  bool Round(std::size_t n) {
    std::unique_lock lock(mu_);
    finished_ = 0;
    active_ = n;
    ++round_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return finished_ == n; });
    return ok_;
  }

 private:
  void drive(std::size_t index, Channel* c) {
    for (std::uint64_t seen = 0;;) {
      std::uint64_t round;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (round_ > seen && index < active_); });
        if (stop_) return;
        round = seen = round_;
      }
      bool ok = true;
      for (int i = 0; i < 16; ++i) {
        std::string id = std::to_string(round);
        id.insert(id.begin(), 'c');
        id += '-';
        id += std::to_string(i);
        if (c->pair.Controller->SendRequest(id, MethodCall,
                                            Bytes(testkit::CallRequestPayload(id, "echo"))))
          ok = false;
      }
      for (int i = 0; i < 16; ++i) {
        auto m = c->pair.Controller->Read();
        if (!m || !m->ErrorCode.empty()) ok = false;
      }
      {
        std::lock_guard lock(mu_);
        if (!ok) ok_ = false;
        ++finished_;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t round_ = 0;
  std::size_t active_ = 0, finished_ = 0;
  bool stop_ = false, ok_ = true;
  std::vector<std::thread> threads_;
};

bool StartChannels(std::vector<std::unique_ptr<Channel>>& chs, int n) {
  auto ledger = NewResourceLedger();
  for (int c = 0; c < n; ++c) {
    chs.push_back(std::make_unique<Channel>());
    if (!chs.back()->Start(ledger, static_cast<std::uint8_t>(c + 1))) return false;
  }
  return true;
}

// 16 calls in flight on each channel, all answered, per iteration.
void BM_ConcurrentCalls(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Channel>> chs;
  if (!StartChannels(chs, channels)) {
    state.SkipWithError("setup failed");
    return;
  }
  Drivers drivers(chs);
  for (auto _ : state) {
    if (!drivers.Round(chs.size())) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * channels);
}
BENCHMARK(BM_ConcurrentCalls)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// The same eight channels of one ledger, turn about: a round on all eight
// beside a round on the first alone. "scaling_p50" and "scaling_p99" are the
// throughput of eight channels over that of one (8 x one's time over eight's).
void BM_ConcurrentCallsScaling(benchmark::State& state) {
  std::vector<std::unique_ptr<Channel>> chs;
  if (!StartChannels(chs, 8)) {
    state.SkipWithError("setup failed");
    return;
  }
  Drivers drivers(chs);
  std::vector<bench::Sample> eight, one;
  bool even = true;
  for (auto _ : state) {
    bool ok = true;
    auto all = [&] { ok = drivers.Round(8) && ok; };
    auto first = [&] { ok = drivers.Round(1) && ok; };
    if (even) {
      eight.push_back(bench::Timed(all));
      one.push_back(bench::Timed(first));
    } else {
      one.push_back(bench::Timed(first));
      eight.push_back(bench::Timed(all));
    }
    even = !even;
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  bench::ReportPair(state, "eight", eight, one);
  const bench::Summary e = bench::Summarise(eight), o = bench::Summarise(one);
  if (e.p50 > 0) state.counters["scaling_p50"] = 8 * o.p50 / e.p50;
  if (e.p99 > 0) state.counters["scaling_p99"] = 8 * o.p99 / e.p99;
}
BENCHMARK(BM_ConcurrentCallsScaling)->UseRealTime();

// Channel A holds 16 calls and B 8 (the attachment's 24): every further call
// on B is answered BACKPRESSURE at once.
void BM_BackpressureUnderFullWindow(benchmark::State& state) {
  auto ledger = NewResourceLedger();
  auto release = std::make_shared<base::Signal>();
  auto blocking = [release](const base::Context&,
                            const InternalCall& c) -> base::Result<base::Bytes> {
    release->Wait(base::Context::Background());
    return Bytes(CallDocument(c.Request.RequestID));
  };
  Channel a, b;
  a.dispatcher->OnCall = blocking;
  b.dispatcher->OnCall = blocking;
  Floor floor;
  const std::string busy = testkit::CallRequestPayload("bp", "echo");
  if (!a.Start(ledger, 1) ||
      !floor.Start(*Encode(KindRequest, "bp", MethodCall, Bytes(busy), "", ""),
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
    config.Resolver =
        std::make_shared<testkit::FakeBindingResolver>(testkit::ValidBindingSnapshot(1));
    config.Contracts = agentapi::ValidateContract;
    config.Context = base::Context::Background();
    b.server = *NewServer(config);
    b.served = std::async(std::launch::async,
                          [s = b.server] { return s->Serve(base::Context::Background()); });
  }
  for (int i = 0; i < 16; ++i) {
    std::string id = "a" + std::to_string(i);
    a.pair.Controller->SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo")));
  }
  for (int i = 0; i < 8; ++i) {
    std::string id = "b" + std::to_string(i);
    b.pair.Controller->SendRequest(id, MethodCall, Bytes(testkit::CallRequestPayload(id, "echo")));
  }
  while (ledger->Snapshot(b.server->ChannelKey()).AttachmentInFlight < 24)
    std::this_thread::yield();
  bench::RunLegs(state, {{"backpressure",
                          [&] {
                            auto m = b.pair.Controller->Request("bp", MethodCall, Bytes(busy));
                            return m && m->ErrorCode == "BACKPRESSURE";
                          }},
                         {"floor", [&] { return floor.RoundTrip(); }}});
  release->Notify();
}
BENCHMARK(BM_BackpressureUnderFullWindow)->UseRealTime();

}  // namespace
