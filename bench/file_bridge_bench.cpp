// Serving staged files to the virtual-file helper against a raw copy of the
// same files.
//
// The path: Bridge::Serve answering an in-process helper peer over a pipe
// pair, the helper asking for every file in 64 KiB requests (the file
// service's paste job finishes at once; the files are staged already). The
// floor: the same staged files read with 64 KiB read() and written with
// write() to a pipe that a second thread drains. Limits: the path within 3x
// of the floor for 1000 files of 4 KiB, within 2x for 4 files of 64 MiB.
// The helper keeps a few requests outstanding (as the protocol allows), so
// that the path measures the bridge's cost per answer rather than the
// scheduler's round trip between two threads; "serve_lockstep", one request
// at a time, is reported beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "base/classic_json.h"
#include "bench/paired_timing.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/bridge.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/frame.h"

namespace {

namespace vfp = virtualfilepipe;

constexpr int kPipeBytes = 256 << 10;
constexpr std::size_t kWindow = 4;

class FdReader : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::IOResult Read(base::MutableByteView buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {n, {}};
    return {0, n == 0 ? base::ErrEOF : base::Error::New("read failed")};
  }

 private:
  int fd_;
};

class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::IOResult Write(base::ByteView data) override {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return {n, {}};
    return {0, base::Error::New("write failed")};
  }

 private:
  int fd_;
};

// A file service whose paste job has finished by the first look.
class InstantService : public vfp::API {
 public:
  base::Result<base::ClassicValue> Call(const base::Context&, std::string_view,
                                        std::string_view method, const base::ClassicValue&,
                                        std::uint64_t) override {
    if (method == "paste") return *base::ReadClassicJSON(R"({"job":"j"})");
    if (method == "events")
      return *base::ReadClassicJSON(R"([{"sequence":1,"job":"j","type":"finished"}])");
    return base::ClassicValue::Null();
  }
};

struct Staged {
  std::string stage;
  std::vector<vfp::Binding> bindings;
  std::vector<std::string> files;

  // `count` single-file items (an offer holds at most 1000 entries), each
  // staged under its own name.
  Staged(int count, std::size_t size) {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/qs-file-bridge-bench-XXXXXX";
    stage = ::mkdtemp(pattern.data());
    auto skipped = std::make_shared<std::vector<std::string>>();
    std::string bytes(size, 'b');
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      std::ofstream(stage + "/" + name, std::ios::binary) << bytes;
      files.push_back(stage + "/" + name);
      vfp::Binding b;
      b.Description = {name, size, 0x80, 0, 0, 0};
      b.OfferID = "i" + std::to_string(i);
      b.Relative = ".";
      b.ApprovedNames = std::make_shared<std::map<std::string, std::string>>(
          std::map<std::string, std::string>{{".", name}});
      b.SkippedPaths = skipped;
      bindings.push_back(b);
    }
  }
  ~Staged() { std::filesystem::remove_all(stage); }
};

// The helper's side: accept, then read every file in 64 KiB requests with
// up to `window` of them outstanding (the protocol lets the helper send
// frames at any time; the bridge answers them strictly in order).
bool Helper(int fromBridge, int toBridge, const std::vector<vfp::Binding>& bindings,
            std::size_t window) {
  FdReader in(fromBridge);
  FdWriter out(toBridge);
  if (!vfp::Read(in)) return false;
  if (vfp::Write(out, vfp::kindReply, {})) return false;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> requests;
  for (std::uint32_t index = 0; index < bindings.size(); ++index)
    for (std::uint64_t offset = 0; offset < bindings[index].Description.Size;
         offset += vfp::kMaxChunk)
      requests.emplace_back(index, offset);
  std::size_t sent = 0, answered = 0;
  std::uint8_t request[16];
  while (answered < requests.size()) {
    while (sent < requests.size() && sent - answered < window) {
      const std::uint32_t count = vfp::kMaxChunk;
      std::memcpy(request, &requests[sent].first, 4);
      std::memcpy(request + 4, &requests[sent].second, 8);
      std::memcpy(request + 12, &count, 4);
      if (vfp::Write(out, vfp::kindRead, base::ByteView(request, 16))) return false;
      ++sent;
    }
    auto answer = vfp::Read(in);
    if (!answer || answer->Type != vfp::kindReply) return false;
    ++answered;
  }
  return true;
}

bool ServeOnce(const Staged& staged, std::size_t window) {
  int toHelper[2], fromHelper[2];
  if (::pipe2(toHelper, O_CLOEXEC) != 0 || ::pipe2(fromHelper, O_CLOEXEC) != 0) return false;
  // As HelperProcess sizes the helper's pipes.
  ::fcntl(toHelper[1], F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(fromHelper[1], F_SETPIPE_SZ, kPipeBytes);
  bool helperOK = false;
  std::thread helper([&] {
    helperOK = Helper(toHelper[0], fromHelper[1], staged.bindings, window);
    ::close(fromHelper[1]);
  });
  vfp::Bridge bridge;
  bridge.API = std::make_shared<InstantService>();
  bridge.Bindings = staged.bindings;
  bridge.Stage = staged.stage;
  FdReader in(fromHelper[0]);
  FdWriter out(toHelper[1]);
  base::Error served = bridge.Serve(base::Context::Background(), in, out);
  ::close(toHelper[1]);
  helper.join();
  ::close(toHelper[0]);
  ::close(fromHelper[0]);
  return helperOK && base::Is(served, base::ErrEOF);
}

bool RawCopy(const Staged& staged) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ::fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
  std::thread drain([&] {
    std::vector<char> buf(vfp::kMaxChunk);
    while (::read(p[0], buf.data(), buf.size()) > 0) {
    }
  });
  std::vector<char> buf(vfp::kMaxChunk);
  bool ok = true;
  for (const std::string& path : staged.files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      break;
    }
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(p[1], buf.data() + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return false;
        done += w;
      }
    }
    ::close(fd);
  }
  ::close(p[1]);
  drain.join();
  ::close(p[0]);
  return ok;
}

void BM_ServeStaged(benchmark::State& state) {
  const Staged staged(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  bench::RunLegs(state, {{"serve", [&] { return ServeOnce(staged, kWindow); }},
                         {"raw_copy", [&] { return RawCopy(staged); }},
                         {"serve_lockstep", [&] { return ServeOnce(staged, 1); }}});
  state.counters["limit_ratio"] = state.range(0) > 4 ? 3.0 : 2.0;
}

BENCHMARK(BM_ServeStaged)
    ->Args({1000, 4096})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ServeStaged)
    ->Args({4, 64 << 20})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
