// qs-fake-registry: the test registry (testkit/fake_registry.h) as a program,
// for outside clients (python3, curl, openssl s_client in plain mode, a shell).
//
//   qs-fake-registry [--ipv6] [--dir DIR] [--fault NAME] [--delay-ms N]
//                    [--offset-ms N] [--skew-ms N]
//                    [--https CERT.pem KEY.pem CA.der [--pin-cert PIN.pem]
//                     [--server-name NAME]]
//
// --https serves the HTTPS mode with the leaf CERT.pem (a CA.der's) and its
// key; the endpoint trusts CA.der and pins PIN.pem's key (CERT.pem's when
// not given). Then it also prints:
//   server-name                  the name the endpoint's TLS profile names
//   spki-sha256                  the pinned key's SHA-256, base64 (curl's
//                                --pinnedpubkey sha256//VALUE)
//
// Writes the trust material into DIR (a new temporary directory when none is
// given) and prints one "name value" line each, "ready" last:
//   address, host, port          where it listens
//   bundle                       the registry trust bundle (CBOR)
//   endpoint                     the loopback registry endpoint (CBOR)
//   manifest                     the routing manifest naming it (signed envelope, CBOR)
//   artifact-root                the root entry that signed the manifest (CBOR)
//   preferred-key-id, preferred-public-key   hex
// Serves until its standard input ends or it gets SIGINT or SIGTERM. Exit
// status 0 after a clean stop, 2 for a bad argument, 1 when it cannot start.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_registry.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qs-fake-registry [--ipv6] [--dir DIR] [--fault NAME] [--delay-ms N]"
               " [--offset-ms N] [--skew-ms N]"
               " [--https CERT.pem KEY.pem CA.der [--pin-cert PIN.pem] [--server-name NAME]]\n");
  return 2;
}

bool WriteFile(const std::string& path, base::ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

// Writes the encoding of `value`; a value that does not encode is reported as such.
template <typename T>
bool WriteEncoded(const std::string& path, const T& value) {
  auto encoded = cspwire::Marshal(value);
  if (!encoded) {
    std::fprintf(stderr, "qs-fake-registry: encoding %s: %s\n", path.c_str(),
                 encoded.error().Message().c_str());
    return false;
  }
  return WriteFile(path, *encoded);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  testkit::FakeRegistryOptions options;
  testkit::FaultPlan plan;
  std::string dir;
  long long skewMS = 0;
  std::string cert, key, ca, pinCert, serverName = "registry.test";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--ipv6") {
      options.ipv6 = true;
    } else if (arg == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (arg == "--fault" && hasValue) {
      auto fault = testkit::RegistryFaultFromName(argv[++i]);
      if (!fault) return Usage();
      plan.fault = *fault;
    } else if (arg == "--delay-ms" && hasValue) {
      plan.delay = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else if (arg == "--offset-ms" && hasValue) {
      plan.offsetMS = std::atoll(argv[++i]);
    } else if (arg == "--skew-ms" && hasValue) {
      skewMS = std::atoll(argv[++i]);
    } else if (arg == "--https" && i + 3 < argc) {
      cert = argv[++i];
      key = argv[++i];
      ca = argv[++i];
    } else if (arg == "--pin-cert" && hasValue) {
      pinCert = argv[++i];
    } else if (arg == "--server-name" && hasValue) {
      serverName = argv[++i];
    } else {
      return Usage();
    }
  }
  if (cert.empty() && (!pinCert.empty() || serverName != "registry.test")) return Usage();
  if (!cert.empty()) {
    auto certPEM = ReadFile(cert), keyPEM = ReadFile(key), caDER = ReadFile(ca);
    auto pinPEM = pinCert.empty() ? std::optional<std::string>("") : ReadFile(pinCert);
    if (!certPEM || !keyPEM || !caDER || !pinPEM) {
      std::fprintf(stderr, "qs-fake-registry: cannot read the --https files\n");
      return 1;
    }
    testkit::FakeRegistryHTTPS https;
    https.certificatePEM = *certPEM;
    https.keyPEM = *keyPEM;
    https.caDER = base::Bytes(caDER->begin(), caDER->end());
    https.pinCertificatePEM = *pinPEM;
    https.serverName = serverName;
    options.https = std::move(https);
  }
  if (dir.empty()) {
    char templ[] = "/tmp/qs-fake-registry-XXXXXX";
    if (!::mkdtemp(templ)) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = templ;
  }

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  testkit::FakeRegistry registry(options);
  if (base::Error err = registry.Start()) {
    std::fprintf(stderr, "qs-fake-registry: %s\n", err.Message().c_str());
    return 1;
  }
  registry.SetFault(plan);
  registry.SetClockSkew(std::chrono::milliseconds(skewMS));

  std::uint64_t now = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  const std::string bundle = dir + "/registry-bundle.cbor";
  const std::string endpoint = dir + "/registry-endpoint.cbor";
  const std::string manifest = dir + "/routing-manifest.cbor";
  const std::string root = dir + "/artifact-root.cbor";
  if (!WriteEncoded(bundle, registry.Bundle()) || !WriteEncoded(endpoint, registry.Endpoint()) ||
      !WriteEncoded(manifest, registry.SignedManifest(now)) ||
      !WriteEncoded(root, registry.ArtifactRoot())) {
    std::fprintf(stderr, "qs-fake-registry: cannot write into %s\n", dir.c_str());
    return 1;
  }
  auto address = registry.Address();
  std::printf("address %s\n", address.ToString().c_str());
  std::printf("host %s\n", cspconnectioninfo::FormatIPAddress(address.ip).c_str());
  std::printf("port %u\n", unsigned(address.port));
  std::printf("bundle %s\nendpoint %s\nmanifest %s\nartifact-root %s\n", bundle.c_str(),
              endpoint.c_str(), manifest.c_str(), root.c_str());
  std::printf("preferred-key-id %s\n", base::ToHex(registry.PreferredKeyID()).c_str());
  std::printf("preferred-public-key %s\n", base::ToHex(registry.PreferredPublicKey()).c_str());
  if (options.https) {
    std::printf("server-name %s\n", serverName.c_str());
    auto e = registry.Endpoint();
    std::printf("spki-sha256 %s\n", base::EncodeBase64(e.TLS->SPKISHA256.view()).c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // The end of standard input stops the program like SIGTERM does.
  std::thread([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  registry.Stop();
  return 0;
}
