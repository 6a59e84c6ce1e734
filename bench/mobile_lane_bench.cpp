// Stream bytes through the Mobile product lane: 64 MiB each way through one
// stream, with an in-process parent over a pipe pair that echoes every chunk
// on the answer to its own request, beside the floor: the raw work on the
// same 262,144-byte chunks (base64url, one line write, one read, decode)
// over a pipe pair, echoed back the same way. The lane keeps one request in
// flight, so round trips bound it; the floor pipelines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "bench/paired_timing.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"
#include "testkit/mobile_lane_parent.h"

namespace {

constexpr std::size_t kChunk = 262144;
constexpr std::size_t kTotal = 64u << 20;

// Lines from a pipe end, split at line feeds.
class Lines {
 public:
  explicit Lines(base::Reader& r) : r_(r) {}
  bool Next(std::string& line) {
    for (;;) {
      if (std::size_t lf = buf_.find('\n', scanned_); lf != std::string::npos) {
        line.assign(buf_, 0, lf);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size();
      const std::size_t have = buf_.size();
      buf_.resize(have + (1 << 20));
      base::IOResult n = r_.Read(
          base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf_.data()) + have, 1 << 20));
      buf_.resize(have + static_cast<std::size_t>(n.n > 0 ? n.n : 0));
      if (n.n <= 0) return false;
    }
  }

 private:
  base::Reader& r_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

std::string_view TextMember(std::string_view line, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":\"";
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

// The parent: answers at once; a "stream_data" request's chunk comes back
// as a "stream_data" command on its answer.
class EchoParent {
 public:
  EchoParent(std::string session, std::string epoch)
      : session_(std::move(session)), epoch_(std::move(epoch)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    companionIn_ = in[0];
    toCompanion_ = std::make_unique<testkit::PipeEnd>(in[1]);
    fromCompanion_ = std::make_unique<testkit::PipeEnd>(out[0]);
    companionOut_ = out[1];
  }
  std::unique_ptr<base::Reader> CompanionReader() {
    return std::make_unique<testkit::PipeEnd>(companionIn_);
  }
  std::unique_ptr<base::Writer> CompanionWriter() {
    return std::make_unique<testkit::PipeEnd>(companionOut_);
  }

  void Run() {
    Lines lines(*fromCompanion_);
    std::string line, out;
    std::uint64_t sequence = 0, command = 0, inbound = 0;
    while (lines.Next(line)) {
      out = "{\"version\":1,\"type\":\"mobile_product_lane_result_v1\",\"session_id\":\"" +
            session_ + "\",\"control_epoch\":\"" + epoch_ + "\",\"request_id\":\"" +
            std::string(TextMember(line, "request_id")) +
            "\",\"sequence\":" + std::to_string(++sequence) + ",\"ok\":true,\"result\":{}";
      std::string_view op = TextMember(line, "operation");
      if (sequence == 1) {
        out += ",\"command\":{\"command_id\":\"mobile:" + std::to_string(++command) +
               "\",\"kind\":\"stream_open\",\"stream_id\":\"s1\"}";
      } else if (op == "stream_data") {
        out += ",\"command\":{\"command_id\":\"mobile:" + std::to_string(++command) +
               "\",\"kind\":\"stream_data\",\"stream_id\":\"s1\",\"stream_sequence\":" +
               std::to_string(++inbound) + ",\"data\":\"";
        out += TextMember(line, "data");
        out += "\"}";
      }
      out += "}\n";
      if (base::WriteAll(*toCompanion_, base::AsBytes(out))) return;
    }
  }
  void CloseInput() { toCompanion_->Close(); }

 private:
  std::string session_, epoch_;
  int companionIn_ = -1, companionOut_ = -1;
  std::unique_ptr<testkit::PipeEnd> toCompanion_, fromCompanion_;
};

struct LanePath {
  LanePath() {
    std::array<std::uint8_t, 32> epoch{};
    epoch.fill(7);
    parent = std::make_unique<EchoParent>("bench", base::EncodeBase64url(epoch));
    lane = *mobilelane::newStdioMobileProductLane(parent->CompanionReader(),
                                                  parent->CompanionWriter(), "bench", epoch);
    parentTask = std::thread([this] { parent->Run(); });
    stream = *lane->AcceptMobileLogin(base::Context::Background());
    data.assign(kTotal, 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    back.resize(kTotal);
  }
  ~LanePath() {
    parent->CloseInput();
    stream.reset();
    lane.reset();
    parentTask.join();
  }
  bool Run() {
    std::thread writer([this] { (void)stream->Write(data); });
    std::size_t got = 0;
    while (got < kTotal) {
      base::IOResult r = stream->Read(base::MutableByteView(back).subspan(got));
      if (r.err) break;
      got += static_cast<std::size_t>(r.n);
    }
    writer.join();
    return got == kTotal && back == data;
  }

  std::unique_ptr<EchoParent> parent;
  std::shared_ptr<mobilelane::stdioMobileProductLane> lane;
  std::shared_ptr<mobilelane::mobileProductStream> stream;
  std::thread parentTask;
  base::Bytes data, back;
};

// The floor: the same chunks as base64url lines over a pipe pair, decoded
// by an echo task that sends them back as lines, decoded again.
struct RawPath {
  RawPath() {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
    ::fcntl(a[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(b[1], F_SETPIPE_SZ, 1 << 20);
    toEcho = std::make_unique<testkit::PipeEnd>(a[1]);
    echoIn = std::make_unique<testkit::PipeEnd>(a[0]);
    echoOut = std::make_unique<testkit::PipeEnd>(b[1]);
    fromEcho = std::make_unique<testkit::PipeEnd>(b[0]);
    echo = std::thread([this] {
      Lines lines(*echoIn);
      std::string line;
      while (lines.Next(line)) {
        auto bytes = base::DecodeBase64urlStrict(line, kChunk);
        if (!bytes) return;
        std::string out = base::EncodeBase64url(*bytes) + "\n";
        if (base::WriteAll(*echoOut, base::AsBytes(out))) return;
      }
    });
    data.assign(kTotal, 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  }
  ~RawPath() {
    toEcho->Close();
    echo.join();
  }
  bool Run() {
    std::thread writer([this] {
      for (std::size_t at = 0; at < kTotal; at += kChunk) {
        std::string line = base::EncodeBase64url(base::ByteView(data).subspan(at, kChunk)) + "\n";
        if (base::WriteAll(*toEcho, base::AsBytes(line))) return;
      }
    });
    Lines lines(*fromEcho);
    std::string line;
    std::size_t got = 0;
    while (got < kTotal && lines.Next(line)) {
      auto bytes = base::DecodeBase64urlStrict(line, kChunk);
      if (!bytes) break;
      got += bytes->size();
    }
    writer.join();
    return got == kTotal;
  }

  std::unique_ptr<testkit::PipeEnd> toEcho, echoIn, echoOut, fromEcho;
  std::thread echo;
  base::Bytes data;
};

void BM_MobileLaneStream64MiBEachWay(benchmark::State& state) {
  LanePath lane;
  RawPath raw;
  bench::RunLegs(state, {{"lane", [&] { return lane.Run(); }}, {"raw", [&] { return raw.Run(); }}});
  // Throughput ratio: the floor's time over the lane's (>= 0.5 is the bound).
  if (state.counters.count("ratio_mean") && state.counters["ratio_mean"] > 0)
    state.counters["throughput_vs_raw"] = 1.0 / state.counters["ratio_mean"];
}
BENCHMARK(BM_MobileLaneStream64MiBEachWay)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
