// Login secure channel throughput against the limit of its path: the raw OpenSSL
// EVP ChaCha20-Poly1305 seal and open of the same record sizes, in the same run.
//
//   BM_RawChaChaSealOpen     EVP seal + open, key set up once, 119-byte AD
//   BM_ChannelSealOpen       SecureChannel Seal + Open, in memory
//   BM_ChannelOverSocket     SealFrame, one frame 0x36 over a socketpair, read,
//                            Open, all on one task (a request/response exchange)
//   BM_ChannelOverSocketPipelined
//                            the sending end seals and writes on its own task
//                            while the receiving end reads and opens, as the two
//                            ends of a connection run
//
// Sizes: 1 KiB, 16 KiB and the largest plaintext (65470 bytes, a 65536-byte
// frame payload). The channel should stay within 80% of the raw figure for the
// largest records.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "companion/csplogin/secure_channel.h"
#include "companion/cspwire/frame.h"
#include "testkit/must.h"
#include "testkit/socketpair.h"

namespace {

// glibc gives the top of the heap back to the kernel once more than 128 KiB is
// free there; the three 64 KiB buffers of one large record (sealed frame, read
// payload, plaintext) then fault their pages in again on every record, which
// costs more than the cipher. A long-running program keeps that memory (as the
// companion's allocator settings should); measure the channel, not the faults.
const bool kKeepHeapTop = [] {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return true;
}();

constexpr std::int64_t kSizes[] = {1024, 16384, csplogin::kMaxSecurePlaintext};

void Sizes(benchmark::internal::Benchmark* b) {
  for (auto s : kSizes) b->Arg(s);
}

struct Channels {
  base::Bytes hash = base::Bytes(64, 0x7A);
  csplogin::Derived keys = TESTKIT_MUST(csplogin::Derive(base::Bytes(64, 0x5E), hash));
  std::unique_ptr<csplogin::SecureChannel> sender =
      TESTKIT_MUST(csplogin::NewSecureChannel(csplogin::kRoleTarget, hash, keys));
  std::unique_ptr<csplogin::SecureChannel> receiver =
      TESTKIT_MUST(csplogin::NewSecureChannel(csplogin::kRoleController, hash, keys));
};

void BM_RawChaChaSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  unsigned char key[32] = {1}, nonce[12] = {0}, aad[119] = {0x36}, tag[16];
  base::Bytes plain(size, 0x42), sealed(size), opened(size);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, key, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, key, nullptr, nullptr);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<unsigned char>(sequence >> (8 * i));
    ++sequence;
    int n = 0, f = 0;
    bool ok =
        EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr) == 1 &&
        EVP_EncryptUpdate(enc, nullptr, &n, aad, sizeof aad) == 1 &&
        EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), static_cast<int>(size)) == 1 &&
        EVP_EncryptFinal_ex(enc, sealed.data() + n, &f) == 1 &&
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1 &&
        EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
        EVP_DecryptUpdate(dec, nullptr, &n, aad, sizeof aad) == 1 &&
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(size)) == 1 &&
        EVP_DecryptFinal_ex(dec, opened.data() + n, &f) == 1;
    if (!ok) {
      state.SkipWithError("EVP ChaCha20-Poly1305 failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RawChaChaSealOpen)->Apply(Sizes);

// The socket part of the path alone: one frame 0x36 of the record's size written
// and read back, without cryptography.
void BM_RawSocketFrame(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto [a, b] = testkit::SocketPair();
  base::Bytes frame = TESTKIT_MUST(cspwire::EncodeFrame(
      cspwire::KindLoginSecure,
      base::Bytes(csplogin::kSecureHeaderSize + size + csplogin::kSecureTagSize)));
  for (auto _ : state) {
    if (base::Error err = base::WriteAll(*a, frame)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    auto got = cspwire::ReadExpectedFrame(b.get(), cspwire::KindLoginSecure);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RawSocketFrame)->Apply(Sizes);

void BM_ChannelSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Channels c;
  base::Bytes plain(size, 0x42);
  for (auto _ : state) {
    auto payload = c.sender->Seal(plain);
    if (!payload) {
      state.SkipWithError(payload.error().Message().c_str());
      break;
    }
    auto opened = c.receiver->Open(*payload);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ChannelSealOpen)->Apply(Sizes);

// One task, as a request/response exchange runs: the socket buffer holds one
// whole frame, so the write completes before the read.
void BM_ChannelOverSocket(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Channels c;
  auto [a, b] = testkit::SocketPair();
  base::Bytes plain(size, 0x42);
  for (auto _ : state) {
    auto frameBytes = c.sender->SealFrame(plain);
    if (!frameBytes) {
      state.SkipWithError(frameBytes.error().Message().c_str());
      break;
    }
    if (base::Error err = base::WriteAll(*a, *frameBytes)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    auto frame = cspwire::ReadExpectedFrame(b.get(), cspwire::KindLoginSecure);
    if (!frame) {
      state.SkipWithError(frame.error().Message().c_str());
      break;
    }
    auto opened = c.receiver->Open(frame->Payload);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ChannelOverSocket)->Apply(Sizes);

void BM_ChannelOverSocketPipelined(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Channels c;
  auto [a, b] = testkit::SocketPair();
  std::atomic<bool> stop{false};
  std::jthread sender([&, w = a.get()] {
    base::Bytes plain(size, 0x42);
    while (!stop.load(std::memory_order_relaxed)) {
      auto frameBytes = c.sender->SealFrame(plain);
      if (!frameBytes || base::WriteAll(*w, *frameBytes)) break;
    }
    w->CloseWrite();
  });
  for (auto _ : state) {
    auto frame = cspwire::ReadExpectedFrame(b.get(), cspwire::KindLoginSecure);
    if (!frame) {
      state.SkipWithError(frame.error().Message().c_str());
      break;
    }
    auto opened = c.receiver->Open(frame->Payload);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->data());
  }
  stop = true;
  while (cspwire::ReadExpectedFrame(b.get(), cspwire::KindLoginSecure)) {
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ChannelOverSocketPipelined)->Apply(Sizes)->UseRealTime();

}  // namespace
