// One login connection reaching its host on loopback, as the TCP protocol
// host's connection task takes it: accept, classify by the first byte
// (0x31: the byte replayed through the prefixed connection) and hand over
// to a host that only reads the replayed login frame, each connection on a
// thread of its own. Timed turn about with the bound: a raw accept and a
// read of the same bytes on a thread of its own. 1 and 16 clients connect
// at once; the ratio is expected to stay within 3.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "bench/interleaved_pair.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspsessionhosts/protocol_classification.h"

namespace {

using cspcarrier::Conn;

constexpr std::size_t kLoginPayload = 512;

// 0x31, a four-byte big-endian length and the payload.
base::Bytes LoginFrame() {
  base::Bytes out = {0x31, 0, 0, std::uint8_t(kLoginPayload >> 8),
                     std::uint8_t(kLoginPayload & 0xFF)};
  out.resize(out.size() + kLoginPayload, 0x5A);
  return out;
}

// The host's side of one connection: the whole login frame read.
bool ReadFrame(Conn& c, std::size_t size) {
  base::Bytes got(size);
  return !base::ReadFull(c, got).err && got[0] == 0x31;
}

bool Classified(std::unique_ptr<Conn> conn, std::size_t size) {
  auto classified = cspsessionhosts::classifyProtocolConnection(std::move(conn));
  if (!classified || classified->Protocol != cspsessionhosts::kProtocolLogin) return false;
  const bool ok = ReadFrame(*classified->Connection, size);
  (void)classified->Connection->Close();
  return ok;
}

bool Raw(std::unique_ptr<Conn> conn, std::size_t size) {
  const bool ok = ReadFrame(*conn, size);
  (void)conn->Close();
  return ok;
}

// `clients` connections at once: each client writes the frame and waits for
// the host's close; the listener side accepts each and serves it on a thread.
bool Round(cspcarrier::TCPListener& listener, int clients, bool classify) {
  static const base::Bytes frame = LoginFrame();
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        auto c = cspcarrier::DialTCP(base::Context::Background(), listener.Addr());
        if (!c || base::WriteAll(**c, frame)) {
          failures.fetch_add(1);
          return;
        }
        std::uint8_t b[16];
        while ((*c)->Read(b).n > 0) {
        }
      });
    }
    for (int i = 0; i < clients; ++i) {
      auto accepted = listener.Accept(base::Context::Background());
      if (!accepted) {
        failures.fetch_add(1);
        break;
      }
      threads.emplace_back([&failures, classify, conn = std::move(*accepted)]() mutable {
        const bool ok = classify ? Classified(std::move(conn), frame.size())
                                 : Raw(std::move(conn), frame.size());
        if (!ok) failures.fetch_add(1);
      });
    }
  }
  return failures.load() == 0;
}

void BM_ClassifiedLoginHandOverVsRawRead(benchmark::State& state) {
  auto listener = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  if (!listener) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  auto classified = [&] { return Round(**listener, clients, true); };
  auto raw = [&] { return Round(**listener, clients, false); };
  qsbench::RunPair(state, "classified", classified, "raw_accept_read", raw);
  state.counters["ratio_limit"] = 3;
  (*listener)->Close();
}
BENCHMARK(BM_ClassifiedLoginHandOverVsRawRead)
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
