// The curl front as an agent meets it: one curl process, one keep-alive
// TLS connection, many read-only calls; beside it the floor of the same
// machine, curl against `openssl s_server -www`.
//
// Each benchmark runs curl once with kRequests URLs and reads curl's own
// time splits (-w): the request time of a transfer is its
// time_starttransfer less its time_pretransfer (the server's answer on a
// connection that is already up). Counters: p50_us and p99_us of that over
// every transfer after the first, handshake_us (the first transfer's
// time_appconnect), and per-transfer total_p50_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspcurlhttp/front_testing.h"
#include "companion/rawendpoint/server.h"
#include "testkit/peer_process.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 300;
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kSplits =
    "%{time_pretransfer} %{time_starttransfer} %{time_total} %{time_appconnect}\\n";

struct Splits {
  std::vector<double> requestUs, totalUs;
  double handshakeUs = 0;
};

Splits Parse(const std::string& out) {
  Splits s;
  std::istringstream in(out);
  double pre, start, total, app;
  bool first = true;
  while (in >> pre >> start >> total >> app) {
    if (first) {
      s.handshakeUs = app * 1e6;
      first = false;
      continue;
    }
    s.requestUs.push_back((start - pre) * 1e6);
    s.totalUs.push_back(total * 1e6);
  }
  return s;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

void Report(benchmark::State& state, const Splits& s) {
  state.counters["p50_us"] = Percentile(s.requestUs, 0.50);
  state.counters["p99_us"] = Percentile(s.requestUs, 0.99);
  state.counters["total_p50_us"] = Percentile(s.totalUs, 0.50);
  state.counters["handshake_us"] = s.handshakeUs;
  state.counters["transfers"] = double(s.requestUs.size() + 1);
}

// The front over a real manager, served as the curl host serves it.
class Front : public cspcurlhttp::testing_util::FrontTest {
 public:
  void TestBody() override {}
  void Up() {
    SetUp();
    listener = *cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
    direct.Identity = identity.Clone();
    direct.Replies = server->Handler();
    serving = std::thread([this] { direct.Serve(serveCtx.ctx, listener.get()); });
    bearer = Redeem();
  }
  void Down() {
    serveCtx.cancel();
    serving.join();
    TearDown();
  }
  std::string Port() const { return std::to_string(listener->Addr().port); }
  const rawendpoint::Identity& Identity() const { return identity; }

  std::unique_ptr<cspcarrier::TCPListener> listener;
  rawendpoint::DirectServer direct;
  base::CancelableContext serveCtx = base::WithCancel(base::Context::Background());
  std::thread serving;
  std::string bearer;
};

void BM_CurlFrontKeepAliveCall(benchmark::State& state) {
  Front front;
  front.Up();
  const std::string host = "curl.test:" + front.Port();
  std::vector<std::string> argv{kCurl,
                                "-sS",
                                "-k",
                                "--http1.1",
                                "--pinnedpubkey",
                                front.Identity().SPKIPin,
                                "--connect-to",
                                host + ":127.0.0.1:" + front.Port(),
                                "-w",
                                kSplits,
                                "-H",
                                "Authorization: " + front.bearer,
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                cspcurlhttp::testing_util::CallBody("echo")};
  // One -o per URL: curl pairs them, so no answer is mixed into the splits.
  for (int i = 0; i < kRequests; ++i)
    argv.insert(argv.end(), {"-o", "/dev/null", "https://" + host + "/v1/calls"});
  Splits splits;
  for (auto _ : state) {
    testkit::PeerProcess curl(argv);
    if (curl.Wait(120s) != 0) state.SkipWithError("curl failed");
    splits = Parse(curl.output());
  }
  Report(state, splits);
  front.Down();
}
BENCHMARK(BM_CurlFrontKeepAliveCall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string Pem(const rawendpoint::Identity& id, bool key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key) {
    const unsigned char* p = id.Certificate.PrivateKeyDER.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(id.Certificate.PrivateKeyDER.size()));
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    EVP_PKEY_free(k);
  } else {
    const unsigned char* p = id.Certificate.DER.data();
    X509* c = d2i_X509(nullptr, &p, long(id.Certificate.DER.size()));
    PEM_write_bio_X509(bio, c);
    X509_free(c);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, std::size_t(n));
  BIO_free(bio);
  return out;
}

void BM_OpenSSLServerWWW(benchmark::State& state) {
  auto expiry = *base::SystemWallClock().Now().Add(std::chrono::hours(1));
  auto id = *rawendpoint::NewIdentity("curl.test", expiry);
  char dir[] = "/tmp/curl-front-bench-XXXXXX";
  if (!::mkdtemp(dir)) return state.SkipWithError("no scratch directory");
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  std::ofstream(cert) << Pem(id, false);
  std::ofstream(key) << Pem(id, true);
  // A port the kernel just handed out; s_server takes it over.
  std::string port;
  {
    auto probe = *cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
    port = std::to_string(probe->Addr().port);
  }
  testkit::PeerProcess server({kOpenSSL, "s_server", "-quiet", "-www", "-accept",
                               "127.0.0.1:" + port, "-cert", cert, "-key", key});
  // Wait until it accepts.
  for (int i = 0; i < 200; ++i) {
    testkit::PeerProcess probe(
        {kCurl, "-sk", "-o", "/dev/null", "https://127.0.0.1:" + port + "/"});
    if (probe.Wait(5s) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> argv{kCurl,
                                "-sS",
                                "-k",
                                "--http1.1",
                                "--pinnedpubkey",
                                id.SPKIPin,
                                "--connect-to",
                                "curl.test:" + port + ":127.0.0.1:" + port,
                                "-w",
                                kSplits};
  for (int i = 0; i < kRequests; ++i)
    argv.insert(argv.end(), {"-o", "/dev/null", "https://curl.test:" + port + "/"});
  Splits splits;
  for (auto _ : state) {
    testkit::PeerProcess curl(argv);
    if (curl.Wait(120s) != 0) state.SkipWithError("curl failed");
    splits = Parse(curl.output());
  }
  Report(state, splits);
  server.Stop();
  std::remove(cert.c_str());
  std::remove(key.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_OpenSSLServerWWW)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
