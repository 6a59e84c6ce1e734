// Bulk transfer throughput against the floors of its path, in one run:
//   BM_BulkDownload       the companion sends a file to the peer: prepare (one
//                         hashing read), queue, ready, stream, verify, ack
//   BM_BulkUpload         the peer sends the same file to the companion
//   BM_RawSealWriteRead   the channel alone: seal 49152-byte records, write
//                         them as frames over the same kind of socketpair,
//                         read and open them on another thread
//   BM_Sha256File         the hashing alone: one SHA-256 pass over the file
// Both transfers run over the real application server and login secure
// channel (testkit/bulk_channel.h), each timed turn about with its floors
// (bench/paired_timing.h), so that a loaded machine's changing load falls on
// both alike: "floor" is the sender's prepare pass, then its send pass, the
// channel and the receiver's write side by side on cores of their own, then
// the receiver's flush of the file; "floor_no_flush" leaves the receiver's
// write and flush out. ratio_p50 is the transfer's median over the floor's;
// download_p50_us / floor_no_flush_p50_us gives the other ratio. The file is
// 256 MiB; QS_BULK_BENCH_MIB changes it (1024 for the by-hand gigabyte run).
// Run beside `stress-ng --cpu 7` for the loaded figures.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/io.h"
#include "base/random.h"
#include "bench/paired_timing.h"
#include "companion/cspbulk/controller.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/application_controller.h"
#include "testkit/bulk_channel.h"

namespace {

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

// Made on first use and removed with its directory at exit (no thread
// touches it then), so no run leaves the file behind.
Source& TheSource() {
  static Source source;
  return source;
}

// ---- the floors, each a pass over the same file ------------------------------

// One SHA-256 pass over the file, read in chunk-sized pieces.
bool Sha256Pass(const std::string& path) {
  base::Bytes buf(cspbulk::MaxChunkSize);
  std::ifstream in(path, std::ios::binary);
  base::crypto::Sha256Hasher hash;
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    hash.Update(base::ByteView(buf).first(static_cast<std::size_t>(in.gcount())));
  }
  benchmark::DoNotOptimize(hash.Final());
  return true;
}

// The file's size in chunk records sealed, written as frames on one thread,
// read and opened on another, over a socket pair.
bool RawChannelPass(testkit::ApplicationChannelPair& pair, std::size_t size) {
  base::Bytes record(cspbulk::MaxChunkSize);
  base::SystemRandom().Fill(record);
  const std::size_t records = size / record.size();
  std::size_t opened = 0;
  std::thread reader([&] {
    for (; opened < records; ++opened) {
      auto plain = pair.Controller->ReadPlaintext();
      if (!plain) return;
      benchmark::DoNotOptimize(plain->view().data());
    }
  });
  for (std::size_t i = 0; i < records; ++i) {
    auto frame = pair.CompanionSecure->SealFrame(record);
    if (!frame || base::WriteAll(*pair.CompanionConn, *frame)) break;
  }
  reader.join();
  return opened == records;
}

// The file's size written once in chunk-sized pieces to a new file (left in
// the page cache, as the receiver's writes are until its flush).
int WritePass(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  base::Bytes piece(cspbulk::MaxChunkSize, 0x5a);
  for (std::size_t done = 0; done < size; done += piece.size()) {
    const std::size_t n = std::min(piece.size(), size - done);
    if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// What a transfer cannot do without: the sender's prepare pass, then its
// send pass, the channel and (with `flush`) the receiver's write side by
// side, each on a core of its own, then (with `flush`) the receiver's flush
// of the file before it acknowledges.
struct Floor {
  Source& src;
  const std::string scratch;
  testkit::ApplicationChannelPair pair;
  int n = 0;

  bool Run(bool flush) {
    if (!Sha256Pass(src.path)) return false;
    const std::string out = scratch + "/floor-" + std::to_string(n++);
    bool hashed = false, carried = false;
    int fd = -1;
    {
      std::jthread hash([&] { hashed = Sha256Pass(src.path); });
      std::jthread channel([&] { carried = RawChannelPass(pair, src.size); });
      if (flush) fd = WritePass(out, src.size);
    }
    bool ok = hashed && carried;
    if (flush) {
      ok = ok && fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      ::unlink(out.c_str());
    }
    return ok;
  }
};

base::Result<Floor> NewFloor(Source& src, const std::string& scratch) {
  auto pair = testkit::NewApplicationChannelPair();
  if (!pair) return base::Fail(pair.error());
  return Floor{src, scratch, std::move(*pair)};
}

// ---- the transfers, each paired with its floors ----------------------------

// Legs: the transfer, its floor with the receiver's write and flush, the
// floor without them (the sender's two hashing passes and the channel), and
// the transfer's prepare pass alone.
std::vector<bench::Leg> TransferLegs(Source& src, Floor& floor, std::function<bool()> transfer,
                                     const char* name) {
  return {{name, std::move(transfer)},
          {"floor", [&floor] { return floor.Run(true); }},
          {"floor_no_flush", [&floor] { return floor.Run(false); }},
          {"prepare", [&src] {
             auto file = cspbulk::PrepareFile(src.path, "bench-prepare-100000",
                                              cspbulk::DirectionDownload, cspbulk::MaxTransferSize);
             return file.has_value();
           }}};
}

void BM_BulkDownload(benchmark::State& state) {
  Source& src = TheSource();
  platform::ScratchDir dir;
  testkit::BulkChannel ch(dir / "c", dir / "p");
  if (base::Error err = ch.Start()) return state.SkipWithError(err.Message().c_str());
  auto floor = NewFloor(src, dir.path());
  if (!floor) return state.SkipWithError(floor.error().Message().c_str());
  int n = 0;
  auto download = [&] {
    const std::string id = "bench-download-" + std::to_string(100000 + n++);
    auto file =
        cspbulk::PrepareFile(src.path, id, cspbulk::DirectionDownload, cspbulk::MaxTransferSize);
    if (!file) return false;
    const cspbulk::Manifest m = (*file)->Manifest();
    (void)ch.Companion().Queue(*file);
    (void)ch.Peer().ExpectIncoming(m);
    (void)ch.Peer().SendReady(base::Context::Background(), m);
    cspbulk::WaitResult w = ch.Peer().Wait(base::Context::Background(), id);
    const bool ok = !w.err && w.progress.State == cspbulk::StateVerified;
    (void)ch.Companion().Wait(base::Context::Background(), id);
    (void)ch.Companion().Release(id);
    (void)ch.Peer().Release(id);
    return ok;
  };
  bench::RunLegs(state, TransferLegs(src, *floor, download, "download"));
}
BENCHMARK(BM_BulkDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_BulkUpload(benchmark::State& state) {
  Source& src = TheSource();
  platform::ScratchDir dir;
  testkit::BulkChannel ch(dir / "c", dir / "p");
  if (base::Error err = ch.Start()) return state.SkipWithError(err.Message().c_str());
  auto floor = NewFloor(src, dir.path());
  if (!floor) return state.SkipWithError(floor.error().Message().c_str());
  int n = 0;
  auto upload = [&] {
    const std::string id = "bench-upload-" + std::to_string(100000 + n++);
    auto file =
        cspbulk::PrepareFile(src.path, id, cspbulk::DirectionUpload, cspbulk::MaxTransferSize);
    if (!file) return false;
    (void)ch.Companion().ExpectIncoming((*file)->Manifest());
    const bool ok = !ch.Peer().Stream(base::Context::Background(), *file);
    (void)ch.Companion().Release(id);  // no verified receiver: it stays until released
    return ok;
  };
  bench::RunLegs(state, TransferLegs(src, *floor, upload, "upload"));
}
BENCHMARK(BM_BulkUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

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
