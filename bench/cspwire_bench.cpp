// Link wire costs: exact CBOR of the join bodies and the writes each frame takes.
#include <benchmark/benchmark.h>

#include <thread>

#include "companion/cspwire/cbor.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"
#include "testkit/join_fixture.h"
#include "testkit/must.h"
#include "testkit/socketpair.h"

namespace {

const testkit::JoinFixture& Fixture() {
  static const testkit::JoinFixture fixture;
  return fixture;
}

void BM_MarshalJoinIntent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cspwire::Marshal(Fixture().intent));
}
BENCHMARK(BM_MarshalJoinIntent);

void BM_UnmarshalExactJoinIntent(benchmark::State& state) {
  base::Bytes body = TESTKIT_MUST(cspwire::Marshal(Fixture().intent));
  for (auto _ : state) {
    cspwire::JoinIntentBody out;
    benchmark::DoNotOptimize(cspwire::UnmarshalExact(body, out));
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_UnmarshalExactJoinIntent);

void BM_MarshalJoinOffer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cspwire::Marshal(Fixture().offer));
}
BENCHMARK(BM_MarshalJoinOffer);

void BM_UnmarshalExactJoinOffer(benchmark::State& state) {
  base::Bytes body = TESTKIT_MUST(cspwire::Marshal(Fixture().offer));
  for (auto _ : state) {
    cspwire::JoinOfferBody out;
    benchmark::DoNotOptimize(cspwire::UnmarshalExact(body, out));
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_UnmarshalExactJoinOffer);

// The whole intent check as the companion runs it: envelope, body, rules, signature.
void BM_DecodeJoinIntent(benchmark::State& state) {
  base::Bytes envelope = Fixture().IntentEnvelope();
  for (auto _ : state) benchmark::DoNotOptimize(cspwire::DecodeJoinIntent(envelope));
}
BENCHMARK(BM_DecodeJoinIntent);

// Counts the write calls (each one system call on the socket) per frame.
class CountingWriter : public base::Writer {
 public:
  explicit CountingWriter(base::Writer& inner) : inner_(inner) {}
  base::IOResult Write(base::ByteView data) override {
    ++calls;
    return inner_.Write(data);
  }
  std::int64_t calls = 0;

 private:
  base::Writer& inner_;
};

void BM_WriteFrameSyscalls(benchmark::State& state) {
  auto [a, b] = testkit::SocketPair();
  std::size_t payloadSize = static_cast<std::size_t>(state.range(0));
  base::Bytes payload(payloadSize, 0x5A);
  cspwire::Kind kind = payloadSize <= 8192 ? cspwire::KindLoginIntent : cspwire::KindLoginSecure;
  std::jthread drain([r = b.get()] {
    base::Bytes buf(1 << 16);
    while (r->Read(buf).n > 0) {
    }
  });
  CountingWriter counter(*a);
  for (auto _ : state) {
    if (cspwire::WriteFrame(&counter, kind, payload)) state.SkipWithError("write failed");
  }
  state.counters["writes_per_frame"] =
      benchmark::Counter(static_cast<double>(counter.calls) / state.iterations());
  state.SetBytesProcessed(state.iterations() * (payloadSize + 5));
  a->Close();
}
BENCHMARK(BM_WriteFrameSyscalls)->Arg(64)->Arg(8192)->Arg(65536);

}  // namespace
