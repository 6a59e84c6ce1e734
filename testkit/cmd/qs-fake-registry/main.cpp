// qs-fake-registry: the test registry (testkit/fake_registry.h) as a program,
// for outside clients (python3, curl, openssl s_client in plain mode, a shell).
//
//   qs-fake-registry --relay-arguments
//   qs-fake-registry [--ipv6] [--dir DIR [--keep]] [--fault NAME] [--delay-ms N]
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
// --relay-arguments prints, one a line, the qs-fake-relay arguments that make
// the relay this registry's product relay (its tickets checked under this
// registry's key, a "qs-relay" release of the embedded set below bound to
// each registration) and exits: the relay starts first, since the registry's
// node statements name its port.
//
// Writes the trust material into DIR (a new temporary directory when none is
// given) and prints one "name value" line each, "ready" last:
//   address, host, port          where it listens
//   bundle                       the registry trust bundle (CBOR)
//   endpoint                     the loopback registry endpoint (CBOR)
//   manifest                     the routing manifest naming it (signed envelope, CBOR)
//   artifact-root                the root entry that signed the manifest (CBOR)
//   preferred-key-id, preferred-public-key   hex
//   embedded-trust               "embedded-trust.txt": the embedded product set
//                                of a "test" build whose manifest names this
//                                registry, issued a minute before the start
//                                and valid for a day, as a trust file of the
//                                build ("name=value" lines), the file
//                                qs-companion-loopback reads through
//                                QS_LOOPBACK_TRUST_FILE. With --relay-node
//                                and an all-zero digest, the node statements
//                                are bound to this set's manifest and end
//                                when the set does.
//
// --keep makes DIR this registry's home across runs. It keeps there its port,
// the embedded set's issue time and generation ("kept-state") and the
// identity bindings and target routes its clients stored ("kept-records",
// rewritten after each change). A later start on the same DIR takes them
// back: it listens on the same port and writes the same embedded set while
// that holds for another hour. When it must make a new set (the port taken,
// the set about to end), the new one is a generation on: root epoch, manifest
// and bundle revisions each one higher, so that a companion holding the old
// set takes it as an advance rather than a substitution.
//
// Then reads standard input, one change a line, each answered "ok" once in
// force (for exchanges that start later) or "error <why>":
//   fault NAME [operation OP] [times N] [delay-ms N] [offset-ms N]
//                                the fault plan (fake_registry.h); "fault none" clears
//   release                      answers the exchanges a "hold" fault keeps
//   relay-manifest HEX [EXPIRES-MS]
//                                with --relay-node: the node statements name the
//                                routing manifest of this SHA-256 from now on
//                                (a client's embedded manifest names this
//                                registry, so its digest is known only later),
//                                and end at EXPIRES-MS when given
//   await-faults N               "ok" once N answers have taken a fault of
//                                the plan (a stall once its request was read),
//                                "error timeout" after a minute
//   log                          "log OP OP ...": the operations of the
//                                exchanges served so far, in the order they
//                                were accepted, once none is still being served
//   route REALM PUBLIC-ID CHANNEL  "route revision=N relay=HEX" (the stored
//                                target route's revision and its security
//                                relay's endpoint id), or "route absent"
// Serves until its standard input ends or it gets SIGINT or SIGTERM. Exit
// status 0 after a clean stop, 2 for a bad argument, 1 when it cannot start.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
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
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/cspproducttrust/embedded_trust.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_registry.h"
#include "testkit/program_changes.h"
#include "testkit/trust_factory.h"

namespace {

constexpr std::string_view kAudience = "registry.test";

int Usage() {
  std::fprintf(stderr,
               "usage: qs-fake-registry --relay-arguments\n"
               "       qs-fake-registry [--ipv6] [--dir DIR [--keep]] [--fault NAME] [--delay-ms N]"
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

// One change line's answer; `node` is the --relay-node statement's node.
std::string Apply(testkit::FakeRegistry& registry,
                  std::optional<testkit::FakeRegistry::SecurityNode>& node,
                  const std::string& line) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb;
  if (verb == "release") {
    registry.ReleaseHeld();
    return "ok";
  }
  if (verb == "relay-manifest") {
    std::string hex;
    if (!node) return "error no relay node";
    if (!(words >> hex)) return "error relay-manifest without a digest";
    auto digest = base::FromHex(hex);
    if (!digest || digest->size() != 32) return "error relay-manifest digest";
    node->manifestSHA256 = *digest;
    if (std::uint64_t expiresMS = 0; words >> expiresMS) node->expiresAtMS = expiresMS;
    registry.SetSecurityNode(*node);
    return "ok";
  }
  if (verb == "await-faults") {
    std::size_t count = 0;
    if (!(words >> count)) return "error await-faults without a count";
    return registry.WaitForFaults(count, std::chrono::minutes(1)) ? "ok" : "error timeout";
  }
  if (verb == "log") {
    if (!registry.WaitForIdle()) return "error busy";
    std::string out = "log";
    for (const auto& c : registry.Connections())
      out += " " + (c.operation.empty() ? "-" : c.operation);
    return out;
  }
  if (verb == "route") {
    std::string realm, channel;
    std::uint64_t publicID = 0;
    if (!(words >> realm >> publicID >> channel) || publicID > 999999999)
      return "error route lookup";
    auto route = registry.StoredRoute(cspidentity::Realm(realm),
                                      cspidentity::PublicID(std::uint32_t(publicID)), channel);
    if (!route) return "route absent";
    return "route revision=" + std::to_string(route->Revision) +
           " relay=" + base::ToHex(route->SecurityRelay.EndpointID.view());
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

// The qs-fake-relay arguments of this registry's product relay, one a line.
int PrintRelayArguments() {
  testkit::TrustFactory trust;
  constexpr std::string_view key = testkit::TrustFactory::kFakeRegistryPreferredKey;
  const std::string release = base::EncodeBase64url(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                  {{"qs-companion", 1}})));
  std::printf("--verify-ticket\n%s\n%s\n%s\n--bound-release\n%s\n%s\n",
              std::string(kAudience).c_str(),
              base::ToHex(trust.RegistryKeyID(key, kAudience)).c_str(),
              base::ToHex(trust.PublicKey(key)).c_str(), release.c_str(),
              base::ToHex(trust.Key(key).privateKey.view()).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The embedded product set naming this registry, as the build's trust file,
// with the digest of its manifest and the last moment its statements may
// hold, both as a companion under the set computes them.
struct EmbeddedSet {
  std::string file;
  std::array<std::uint8_t, 32> manifestSHA256{};
  std::uint64_t expiresAtMS = 0;
};

// The set issued at `issued` of `generation`, judged at nowMS.
std::optional<EmbeddedSet> MakeEmbeddedSet(const testkit::FakeRegistry& registry,
                                           std::uint64_t issued, std::uint64_t generation,
                                           std::uint64_t nowMS) {
  testkit::TrustFactory trust;
  const auto set = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued,
                                                   {}, generation);
  EmbeddedSet out;
  out.file = testkit::TrustFactory::EmbeddedTrustFile(set);
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(
      cspproducttrust::EmbeddedProductValues{
          set.Profile, set.BuildID, set.Channel, set.ManifestEnvelope, set.BundleEnvelope,
          set.RegistryEndpointID, set.ReleaseClaim, set.ReleaseManifestSHA256, true});
  // Any companion of the realm: the bootstrap trust does not depend on it.
  const auto anyCompanion =
      trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1, issued);
  auto bootstrap = cspcompanionrecords::loadEmbeddedProducerTrust(
      base::WallTime::FromUnixMillis(std::int64_t(nowMS)), anyCompanion);
  if (!bootstrap) {
    std::fprintf(stderr, "qs-fake-registry: the embedded set does not verify: %s\n",
                 bootstrap.error().Message().c_str());
    return std::nullopt;
  }
  out.manifestSHA256 = bootstrap->ManifestSHA256();
  out.expiresAtMS = bootstrap->MaximumStatementExpiryMS();
  return out;
}

// What --keep keeps of the registry itself: where it listened and which
// embedded set it wrote.
struct KeptState {
  std::uint16_t port = 0;
  std::uint64_t issuedAtMS = 0;
  std::uint64_t generation = 0;
};

// The embedded set lives a day from its issue (its manifest and bundle
// update); a kept one is written again only while it holds an hour more.
constexpr std::uint64_t kSetLifetimeMS = 86400000;
constexpr std::uint64_t kSetMarginMS = 3600000;

std::optional<KeptState> ReadKeptState(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  KeptState kept;
  bool port = false, issued = false, generation = false;
  for (std::string name; in >> name;) {
    std::uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    if (name == "port" && value > 0 && value <= 65535) {
      kept.port = std::uint16_t(value);
      port = true;
    } else if (name == "issued-ms") {
      kept.issuedAtMS = value;
      issued = true;
    } else if (name == "generation") {
      kept.generation = value;
      generation = true;
    }
  }
  if (!port || !issued || !generation) return std::nullopt;
  return kept;
}

// Writes `text` to `path` whole or not at all (a temporary file renamed).
bool ReplaceFile(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    out.flush();
    if (!out) return false;
  }
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The bindings and routes of `registry` as "binding HEX" and "route HEX"
// lines, their encodings.
std::string KeptRecords(const testkit::FakeRegistry& registry) {
  std::string out;
  for (const auto& binding : registry.Bindings()) {
    if (auto encoded = cspwire::Marshal(binding)) out += "binding " + base::ToHex(*encoded) + "\n";
  }
  for (const auto& route : registry.Routes()) {
    if (auto encoded = cspwire::Marshal(route)) out += "route " + base::ToHex(*encoded) + "\n";
  }
  return out;
}

// Takes the records of an earlier run back; a line that does not decode is
// left out.
void LoadKeptRecords(testkit::FakeRegistry& registry, const std::string& path) {
  std::ifstream in(path);
  for (std::string kind, hex; in >> kind >> hex;) {
    auto bytes = base::FromHex(hex);
    if (!bytes) continue;
    if (kind == "binding") {
      cspidentity::Binding binding;
      if (!cspwire::UnmarshalExact(*bytes, binding) && !binding.Validate())
        registry.AddBinding(binding);
    } else if (kind == "route") {
      cspregistryv2::TargetRoute route;
      if (!cspwire::UnmarshalExact(*bytes, route)) registry.AddRoute(route);
    }
  }
}

bool AllZero(base::ByteView bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The node's relay endpoint: 127.0.0.1:port over "wss", the private CA, the
// leaf's key pinned.
std::optional<cspconnectioninfo::FixedServiceEndpoint> RelayEndpoint(
    std::uint16_t port, const std::string& caDER, const std::string& leafDER,
    const std::string& serverName) {
  auto pin = cspconnectioninfo::CertificateSPKISHA256(base::AsBytes(leafDER));
  if (!pin) return std::nullopt;
  cspconnectioninfo::EndpointTLSProfile profile;
  profile.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
  profile.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
  profile.ServerName = serverName;
  profile.CACertificatesDER = std::vector<base::NullableBytes>{
      base::NullableBytes(base::Bytes(caDER.begin(), caDER.end()))};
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
  bool keep = false;
  if (argc == 2 && std::string_view(argv[1]) == "--relay-arguments") return PrintRelayArguments();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--ipv6") {
      options.ipv6 = true;
    } else if (arg == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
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
  if (keep && dir.empty()) return Usage();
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

  const std::uint64_t now = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  // Issued a minute ago, so that the set's roots hold at once.
  const std::uint64_t freshIssue = now / 1000 * 1000 - 60000;
  const std::string keptStatePath = dir + "/kept-state", keptRecordsPath = dir + "/kept-records";
  std::optional<KeptState> kept = keep ? ReadKeptState(keptStatePath) : std::nullopt;
  KeptState state{0, freshIssue, 0};
  if (kept) {
    state = *kept;
    if (kept->issuedAtMS + kSetLifetimeMS < now + kSetMarginMS || kept->issuedAtMS > now) {
      state.issuedAtMS = freshIssue;
      state.generation = kept->generation + 1;
    }
  }
  // The kept records are written after each change by the exchange that
  // made it; the lock keeps two writers from racing.
  std::mutex keptMu;
  std::optional<testkit::FakeRegistry> registry;
  if (keep) {
    options.stateChanged = [&registry, &keptMu, keptRecordsPath] {
      std::lock_guard lock(keptMu);
      if (!ReplaceFile(keptRecordsPath, KeptRecords(*registry)))
        std::fprintf(stderr, "qs-fake-registry: cannot write %s\n", keptRecordsPath.c_str());
    };
  }
  options.port = state.port;
  options.bundleRevision = 1 + state.generation;
  registry.emplace(options);
  base::Error started = registry->Start();
  if (started && state.port != 0) {
    // The kept port is taken: a free one, and so a new set.
    registry.reset();
    state = {0, freshIssue, kept->generation + 1};
    options.port = 0;
    options.bundleRevision = 1 + state.generation;
    registry.emplace(options);
    started = registry->Start();
  }
  if (started) {
    std::fprintf(stderr, "qs-fake-registry: %s\n", started.Message().c_str());
    return 1;
  }
  registry->SetFault(plan);
  registry->SetClockSkew(std::chrono::milliseconds(skewMS));
  if (keep) LoadKeptRecords(*registry, keptRecordsPath);

  auto embedded = MakeEmbeddedSet(*registry, state.issuedAtMS, state.generation, now);
  if (!embedded) return 1;
  if (keep) {
    state.port = registry->Address().port;
    if (!ReplaceFile(keptStatePath, "port " + std::to_string(state.port) + "\nissued-ms " +
                                        std::to_string(state.issuedAtMS) + "\ngeneration " +
                                        std::to_string(state.generation) + "\n")) {
      std::fprintf(stderr, "qs-fake-registry: cannot write %s\n", keptStatePath.c_str());
      return 1;
    }
  }
  if (node && AllZero(node->manifestSHA256)) {
    node->manifestSHA256 =
        base::Bytes(embedded->manifestSHA256.begin(), embedded->manifestSHA256.end());
    if (node->expiresAtMS == 0) node->expiresAtMS = embedded->expiresAtMS;
  }
  if (node) registry->SetSecurityNode(*node);
  const std::string bundle = dir + "/registry-bundle.cbor";
  const std::string endpoint = dir + "/registry-endpoint.cbor";
  const std::string manifest = dir + "/routing-manifest.cbor";
  const std::string root = dir + "/artifact-root.cbor";
  const std::string embeddedTrust = dir + "/embedded-trust.txt";
  if (!WriteFile(embeddedTrust, base::AsBytes(embedded->file)) ||
      !WriteEncoded(bundle, registry->Bundle()) || !WriteEncoded(endpoint, registry->Endpoint()) ||
      !WriteEncoded(manifest, registry->SignedManifest(now)) ||
      !WriteEncoded(root, registry->ArtifactRoot())) {
    std::fprintf(stderr, "qs-fake-registry: cannot write into %s\n", dir.c_str());
    return 1;
  }
  auto address = registry->Address();
  std::printf("address %s\n", address.ToString().c_str());
  std::printf("host %s\n", cspconnectioninfo::FormatIPAddress(address.ip).c_str());
  std::printf("port %u\n", unsigned(address.port));
  std::printf("bundle %s\nendpoint %s\nmanifest %s\nartifact-root %s\n", bundle.c_str(),
              endpoint.c_str(), manifest.c_str(), root.c_str());
  std::printf("preferred-key-id %s\n", base::ToHex(registry->PreferredKeyID()).c_str());
  std::printf("preferred-public-key %s\n", base::ToHex(registry->PreferredPublicKey()).c_str());
  std::printf("embedded-trust %s\n", embeddedTrust.c_str());
  if (options.https) {
    std::printf("server-name %s\n", serverName.c_str());
    auto e = registry->Endpoint();
    std::printf("spki-sha256 %s\n", base::EncodeBase64(e.TLS->SPKISHA256.view()).c_str());
  }
  if (node) {
    const std::string relayEndpoint = dir + "/relay-endpoint.cbor";
    if (!WriteEncoded(relayEndpoint, registry->SecurityNodeEndpoint())) return 1;
    std::printf("relay-endpoint %s\n", relayEndpoint.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  testkit::ServeChangesUntilStopped(stopSignals, [&registry, &node](const std::string& line) {
    return Apply(*registry, node, line);
  });
  registry->Stop();
  return 0;
}
