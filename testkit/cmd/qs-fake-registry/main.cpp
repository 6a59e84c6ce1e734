// qs-fake-registry: the test registry (testkit/fake_registry.h) as a program,
// for outside clients (python3, curl, openssl s_client in plain mode, a shell).
//
//   qs-fake-registry [--ipv6] [--dir DIR] [--fault NAME] [--delay-ms N]
//                    [--offset-ms N] [--skew-ms N]
//                    [--https CERT.pem KEY.pem CA.der [--pin-cert PIN.pem]
//                     [--server-name NAME]]
//                    [--relay-node PORT MANIFEST-SHA256-HEX CA.der LEAF.der
//                     [--relay-server-name NAME] [--relay-expires-ms MS]]
//
// --https serves the HTTPS mode with the leaf CERT.pem (a CA.der's) and its
// key; the endpoint trusts CA.der and pins PIN.pem's key (CERT.pem's when
// not given). Then it also prints:
//   server-name                  the name the endpoint's TLS profile names
//   spki-sha256                  the pinned key's SHA-256, base64 (curl's
//                                --pinnedpubkey sha256//VALUE)
//
// --relay-node names a relay on 127.0.0.1:PORT (qs-fake-relay, "wss" with
// the leaf LEAF.der of CA.der, its key pinned, server name "relay.test" unless
// given) in the security node statements of "relay_recommendation" and
// "security_node_trust", bound to the routing manifest whose digest the
// client's bootstrap trusts; they end at MS when given, else a day after
// their issue. Then it also prints:
//   relay-endpoint               the node's relay endpoint as answered (CBOR)
//
// Writes the trust material into DIR (a new temporary directory when none is
// given) and prints one "name value" line each, "ready" last:
//   address, host, port          where it listens
//   bundle                       the registry trust bundle (CBOR)
//   endpoint                     the loopback registry endpoint (CBOR)
//   manifest                     the routing manifest naming it (signed envelope, CBOR)
//   artifact-root                the root entry that signed the manifest (CBOR)
//   preferred-key-id, preferred-public-key   hex
// Then reads standard input, one change a line, each answered "ok" once in
// force (for exchanges that start later) or "error <why>":
//   fault NAME [operation OP] [times N] [delay-ms N] [offset-ms N]
//                                the fault plan (fake_registry.h); "fault none" clears
//   release                      answers the exchanges a "hold" fault keeps
// Serves until its standard input ends or it gets SIGINT or SIGTERM. Exit
// status 0 after a clean stop, 2 for a bad argument, 1 when it cannot start.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_registry.h"
#include "testkit/program_changes.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qs-fake-registry [--ipv6] [--dir DIR] [--fault NAME] [--delay-ms N]"
               " [--offset-ms N] [--skew-ms N]"
               " [--https CERT.pem KEY.pem CA.der [--pin-cert PIN.pem] [--server-name NAME]]"
               " [--relay-node PORT MANIFEST-SHA256-HEX CA.der LEAF.der [--relay-server-name NAME]"
               " [--relay-expires-ms MS]]\n");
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

// One change line's answer.
std::string Apply(testkit::FakeRegistry& registry, const std::string& line) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb;
  if (verb == "release") {
    registry.ReleaseHeld();
    return "ok";
  }
  if (verb != "fault" || !(words >> name)) return "error unknown change";
  testkit::FaultPlan plan;
  if (name != "none") {
    auto fault = testkit::RegistryFaultFromName(name);
    if (!fault) return "error unknown fault";
    plan.fault = *fault;
  }
  for (std::string key, value; words >> key;) {
    if (!(words >> value)) return "error fault setting without a value";
    if (key == "operation") {
      plan.operation = value;
    } else if (key == "times") {
      plan.times = std::size_t(std::strtoull(value.c_str(), nullptr, 10));
    } else if (key == "delay-ms") {
      plan.delay = std::chrono::milliseconds(std::atoll(value.c_str()));
    } else if (key == "offset-ms") {
      plan.offsetMS = std::atoll(value.c_str());
    } else {
      return "error unknown fault setting";
    }
  }
  registry.SetFault(plan);
  return "ok";
}

// The node's relay endpoint: 127.0.0.1:port over "wss", the private CA, the
// leaf's key pinned.
std::optional<cspconnectioninfo::FixedServiceEndpoint> RelayEndpoint(std::uint16_t port,
                                                                      const std::string& caDER,
                                                                      const std::string& leafDER,
                                                                      const std::string& serverName) {
  auto pin = cspconnectioninfo::CertificateSPKISHA256(base::AsBytes(leafDER));
  if (!pin) return std::nullopt;
  cspconnectioninfo::EndpointTLSProfile profile;
  profile.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
  profile.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
  profile.ServerName = serverName;
  profile.CACertificatesDER =
      std::vector<base::NullableBytes>{base::NullableBytes(base::Bytes(caDER.begin(), caDER.end()))};
  profile.SPKISHA256 = base::NullableBytes(base::ByteView(*pin));
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Domain = std::string(cspconnectioninfo::kEndpointDomain);
  e.Service = std::string(cspconnectioninfo::kServiceRelay);
  e.HostKind = std::string(cspconnectioninfo::kHostIP);
  e.Host = "127.0.0.1";
  e.Port = port;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyLoopback);
  e.AllowedTargets = {cspconnectioninfo::IPPrefix{"ipv4", base::NullableBytes({127, 0, 0, 0}), 8}};
  e.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
  e.TLS = std::move(profile);
  auto id = cspconnectioninfo::EndpointID(e);
  if (!id) return std::nullopt;
  e.EndpointID = base::NullableBytes(base::ByteView(*id));
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  testkit::FakeRegistryOptions options;
  testkit::FaultPlan plan;
  std::string dir;
  long long skewMS = 0;
  std::string cert, key, ca, pinCert, serverName = "registry.test";
  long relayPort = -1;
  std::string relayManifest, relayCA, relayLeaf, relayServerName = "relay.test";
  std::uint64_t relayExpiresMS = 0;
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
    } else if (arg == "--relay-node" && i + 4 < argc) {
      relayPort = std::atol(argv[++i]);
      relayManifest = argv[++i];
      relayCA = argv[++i];
      relayLeaf = argv[++i];
      if (relayPort <= 0 || relayPort > 65535) return Usage();
    } else if (arg == "--relay-server-name" && hasValue) {
      relayServerName = argv[++i];
    } else if (arg == "--relay-expires-ms" && hasValue) {
      relayExpiresMS = std::strtoull(argv[++i], nullptr, 10);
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
  if (relayPort < 0 && (relayServerName != "relay.test" || relayExpiresMS != 0)) return Usage();
  std::optional<testkit::FakeRegistry::SecurityNode> node;
  if (relayPort > 0) {
    auto caDER = ReadFile(relayCA), leafDER = ReadFile(relayLeaf);
    auto manifestSHA256 = base::FromHex(relayManifest);
    if (!manifestSHA256 || manifestSHA256->size() != 32) return Usage();
    if (!caDER || !leafDER) {
      std::fprintf(stderr, "qs-fake-registry: cannot read the --relay-node files\n");
      return 1;
    }
    auto endpoint = RelayEndpoint(std::uint16_t(relayPort), *caDER, *leafDER, relayServerName);
    if (!endpoint) {
      std::fprintf(stderr, "qs-fake-registry: the --relay-node endpoint does not form\n");
      return 1;
    }
    node = testkit::FakeRegistry::SecurityNode{*endpoint, *manifestSHA256};
    node->expiresAtMS = relayExpiresMS;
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
  if (node) registry.SetSecurityNode(*node);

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
  if (node) {
    const std::string relayEndpoint = dir + "/relay-endpoint.cbor";
    if (!WriteEncoded(relayEndpoint, registry.SecurityNodeEndpoint())) return 1;
    std::printf("relay-endpoint %s\n", relayEndpoint.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  testkit::ServeChangesUntilStopped(
      stopSignals, [&registry](const std::string& line) { return Apply(registry, line); });
  registry.Stop();
  return 0;
}
