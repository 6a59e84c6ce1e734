// The address filter every carrier runs once per resolved address: the worst
// case walks all 8 targets and the built-in tables. And what a pinned TLS
// connection to a private-CA endpoint costs before its first byte: the
// profile's rules and the client set-up, timed turn about with a raw OpenSSL
// SSL object made on a context built once.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bench/interleaved_pair.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/endpoint_tls.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/tls_profile.h"

namespace {

using namespace cspconnectioninfo;

FixedServiceEndpoint PublicEndpoint() {
  FixedServiceEndpoint e;
  e.NetworkPolicy = kPolicyPublic;
  // Seven IPv6 targets that miss, then the one that holds the address.
  for (int i = 0; i < 7; ++i) {
    IPPrefix p{"ipv6", base::NullableBytes(base::Bytes(16, 0)), 16};
    p.NetworkBytes.mutable_bytes()[0] = 0x24;
    p.NetworkBytes.mutable_bytes()[1] = std::uint8_t(i);
    e.AllowedTargets.push_back(p);
  }
  IPPrefix last{"ipv6", base::NullableBytes(base::Bytes(16, 0)), 12};
  last.NetworkBytes.mutable_bytes()[0] = 0x2c;
  e.AllowedTargets.push_back(last);
  return e;
}

void BM_AllowsResolvedAddressIPv6(benchmark::State& state) {
  const FixedServiceEndpoint e = PublicEndpoint();
  const IPAddress a = *ParseIPAddress("2c0f:ffff::1");  // the last accepted prefix
  if (!e.allowsResolvedAddress(a)) state.SkipWithError("address refused");
  for (auto _ : state) benchmark::DoNotOptimize(e.allowsResolvedAddress(a));
}
BENCHMARK(BM_AllowsResolvedAddressIPv6);

void BM_AllowsResolvedAddressIPv4Refused(benchmark::State& state) {
  const FixedServiceEndpoint e = PublicEndpoint();
  const IPAddress a = *ParseIPAddress("203.0.113.9");  // the last refused IPv4 prefix but two
  for (auto _ : state) benchmark::DoNotOptimize(e.allowsResolvedAddress(a));
}
BENCHMARK(BM_AllowsResolvedAddressIPv4Refused);

void BM_ParseIPAddress(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseIPAddress("2a00:1450:4001:82b::200e"));
}
BENCHMARK(BM_ParseIPAddress);

base::Bytes CarrierFile(const char* name) {
  std::ifstream in(std::string(qs_test::SourceRoot()) + "/companion/cspcarrier/testdata/" + name,
                   std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

FixedServiceEndpoint PrivateCAEndpoint() {
  FixedServiceEndpoint e;
  e.Service = std::string(kServiceRelay);
  e.HostKind = std::string(kHostIP);
  e.Host = "127.0.0.1";
  e.Port = 443;
  e.Carrier = std::string(kCarrierWSS);
  EndpointTLSProfile p;
  p.Domain = std::string(kTLSProfileDomain);
  p.Mode = std::string(kTLSModePrivateCA);
  p.ServerName = "relay.test";
  p.CACertificatesDER =
      std::vector<base::NullableBytes>{base::NullableBytes(CarrierFile("ca.der"))};
  p.SPKISHA256 = base::NullableBytes(base::Bytes(32, 7));
  e.TLS = p;
  return e;
}

void BM_ValidatePrivateCAProfile(benchmark::State& state) {
  const FixedServiceEndpoint e = PrivateCAEndpoint();
  for (auto _ : state) benchmark::DoNotOptimize(ValidateEndpointTLSProfile(*e.TLS));
}
BENCHMARK(BM_ValidatePrivateCAProfile);

// A connection that is never used: the set-up alone.
class Unused final : public cspcarrier::Conn {
 public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::ErrEOF}; }
  base::IOResult Write(base::ByteView) override { return {0, base::ErrEOF}; }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }
};

// The endpoint's client settings and its TLS client, against SSL_new on a
// context made once with the same root, name and ALPN set on it.
void BM_ClientSetupVsRawSSLNew(benchmark::State& state) {
  const FixedServiceEndpoint e = PrivateCAEndpoint();
  const cspcarrier::WallClockFunc clock = [] {
    return base::WallTime::FromUnixMillis(1893456000000);
  };
  auto ours = [&] {
    auto config = cspcarrier::endpointTLSConfig(clock, e);
    if (!config) return false;
    auto tls = cspcarrier::ClientTLS(std::make_unique<Unused>(), *config);
    return tls.has_value();
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const base::Bytes root = CarrierFile("ca.der");
  const unsigned char* p = root.data();
  X509* cert = d2i_X509(nullptr, &p, long(root.size()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
  X509_free(cert);
  auto raw = [&] {
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    static const unsigned char kALPN[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN - 1);
    SSL_free(ssl);
    return true;
  };
  qsbench::RunPair(state, "client_setup", ours, "raw_ssl_new", raw);
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_ClientSetupVsRawSSLNew)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
