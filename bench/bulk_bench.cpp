// Bulk transfer throughput against the floors of its path, in one run:
//   BM_BulkDownload       the companion sends a file to the peer: prepare (one
//                         hashing read), queue, ready, stream, verify, ack
//   BM_BulkUpload         the peer sends the same file to the companion
//   BM_RawSealWriteRead   the channel floor: seal 49152-byte records, write
//                         them as frames over the same kind of socketpair,
//                         read and open them on another thread
//   BM_Sha256File         the hashing floor: one SHA-256 pass over the file
// Both transfers run over the real application server and login secure
// channel (testkit/bulk_channel.h). A transfer reads the file twice (prepare
// and send) and hashes on both ends, so the expected ceiling is well below
// either floor alone. The file is 256 MiB; QS_BULK_BENCH_MIB changes it
// (1024 for the by-hand gigabyte run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hash.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspbulk/controller.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/application_controller.h"
#include "testkit/bulk_channel.h"

namespace {

namespace fs = std::filesystem;

std::size_t FileSize() {
  const char* mib = std::getenv("QS_BULK_BENCH_MIB");
  std::size_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 256;
  return (n == 0 ? 256 : n) << 20;
}

// One random source file for the whole run.
struct Source {
  platform::ScratchDir dir;
  std::string path = dir / "source";
  std::size_t size = FileSize();
  Source() {
    std::ofstream out(path, std::ios::binary);
    base::Bytes piece(1 << 20);
    for (std::size_t done = 0; done < size; done += piece.size()) {
      base::SystemRandom().Fill(piece);
      out.write(reinterpret_cast<const char*>(piece.data()),
                static_cast<std::streamsize>(std::min(piece.size(), size - done)));
    }
  }
};

Source& TheSource() {
  static Source* source = new Source();
  return *source;
}

void BM_BulkDownload(benchmark::State& state) {
  Source& src = TheSource();
  platform::ScratchDir dir;
  testkit::BulkChannel ch(dir / "c", dir / "p");
  if (base::Error err = ch.Start()) return state.SkipWithError(err.Message().c_str());
  int n = 0;
  for (auto _ : state) {
    const std::string id = "bench-download-" + std::to_string(100000 + n++);
    auto file = cspbulk::PrepareFile(src.path, id, cspbulk::DirectionDownload,
                                     cspbulk::MaxTransferSize);
    if (!file) return state.SkipWithError(file.error().Message().c_str());
    const cspbulk::Manifest m = (*file)->Manifest();
    (void)ch.Companion().Queue(*file);
    (void)ch.Peer().ExpectIncoming(m);
    (void)ch.Peer().SendReady(base::Context::Background(), m);
    cspbulk::WaitResult w = ch.Peer().Wait(base::Context::Background(), id);
    if (w.err || w.progress.State != cspbulk::StateVerified)
      return state.SkipWithError("download did not verify");
    (void)ch.Companion().Wait(base::Context::Background(), id);
    (void)ch.Companion().Release(id);
    (void)ch.Peer().Release(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size));
}
BENCHMARK(BM_BulkDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BulkUpload(benchmark::State& state) {
  Source& src = TheSource();
  platform::ScratchDir dir;
  testkit::BulkChannel ch(dir / "c", dir / "p");
  if (base::Error err = ch.Start()) return state.SkipWithError(err.Message().c_str());
  int n = 0;
  for (auto _ : state) {
    const std::string id = "bench-upload-" + std::to_string(100000 + n++);
    auto file =
        cspbulk::PrepareFile(src.path, id, cspbulk::DirectionUpload, cspbulk::MaxTransferSize);
    if (!file) return state.SkipWithError(file.error().Message().c_str());
    (void)ch.Companion().ExpectIncoming((*file)->Manifest());
    if (base::Error err = ch.Peer().Stream(base::Context::Background(), *file))
      return state.SkipWithError(err.Message().c_str());
    (void)ch.Companion().Release(id);  // no verified receiver: it stays until released
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size));
}
BENCHMARK(BM_BulkUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RawSealWriteRead(benchmark::State& state) {
  const std::size_t size = TheSource().size;
  auto pair = testkit::NewApplicationChannelPair();
  if (!pair) return state.SkipWithError(pair.error().Message().c_str());
  base::Bytes record(cspbulk::MaxChunkSize);
  base::SystemRandom().Fill(record);
  const std::size_t records = size / record.size();
  for (auto _ : state) {
    std::thread reader([&] {
      for (std::size_t i = 0; i < records; ++i) {
        auto plain = pair->Controller->ReadPlaintext();
        if (!plain) return;
        benchmark::DoNotOptimize(plain->view().data());
      }
    });
    for (std::size_t i = 0; i < records; ++i) {
      auto frame = pair->CompanionSecure->SealFrame(record);
      if (!frame || base::WriteAll(*pair->CompanionConn, *frame)) break;
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records * record.size()));
}
BENCHMARK(BM_RawSealWriteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256File(benchmark::State& state) {
  Source& src = TheSource();
  base::Bytes buf(1 << 20);
  for (auto _ : state) {
    std::ifstream in(src.path, std::ios::binary);
    base::crypto::Sha256Hasher hash;
    while (in) {
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      hash.Update(base::ByteView(buf).first(static_cast<std::size_t>(in.gcount())));
    }
    benchmark::DoNotOptimize(hash.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size));
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
