// A registry service for tests: a real TCP server on a loopback address that
// speaks the registry exchange byte for byte and answers with responses signed
// by its own registry key set.
//
// What the fake does with one connection (its "TCP mode"):
//   1. reads strictly: "QS-REGISTRY/2 client ", 64 lower-case hex digits, a
//      line feed, a 4-byte big-endian length N (1 to 34739), then N bytes; any
//      deviation closes the connection without an answer;
//   2. parses the request (ParseRequest) and, except for "time_reference",
//      checks its receipt window at the fake's own wall clock (SetClockSkew
//      moves that clock); a request outside the window is answered
//      "unavailable";
//   3. runs the operation's handler, builds the response body (issued at the
//      fake's time, kept inside the request's window), signs it with the
//      preferred key and writes L, then exactly B bytes (the response followed
//      by zero padding), then shuts down its write side;
//   4. reads on until the client closes (at most 64 KiB more), so the capture
//      shows every byte the client sent.
// Every connection's raw bytes and what the fake made of them are kept
// (Connections, WaitForConnections).
//
// Trust material: the fake holds two registry keys of the trust factory,
// kPreferredKeyName (the preferred one, which signs) and kOtherKeyName, and
// exports the matching bundle and a loopback registry endpoint (network policy
// "test_loopback", valid on channel "test") with a routing manifest signed by
// an artifact root (TrustFactory's fake registry section).
//
// Faults: one knob at a time (SetFault), applied to every later connection, or
// only to one operation's connections, or only to the next few. A delay waits
// in real time (cut short only by Stop); a stall waits until the client
// closes or the fake stops; a hold waits for the test's ReleaseHeld (or Stop,
// which ends it unanswered).
// Refusals ("unavailable") are signed like any answer, so a client can verify
// them; framing or request failures get no answer at all.
//
//   testkit::FakeRegistry registry;          // 127.0.0.1, a free port
//   ASSERT_FALSE(registry.Start());
//   auto bundle = registry.Bundle();
//   ... client dials registry.Address(), executes a "challenge" ...
//   registry.WaitForConnections(1);
//   EXPECT_EQ(registry.Connections()[0].received.size(), encoded.size() + 90);
//
//   registry.SetFault({testkit::RegistryFault::kTrailingByte});
//
// Adding an operation is one function: a RegistryHandler registered with
// SetHandler (see the built-in handlers in fake_registry.cpp).
//
// Thread-safe: every method may be called while connections are served.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/routing_manifest.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspregistryv2/target_route.h"
#include "companion/cspregistryv2/wire.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "testkit/trust_factory.h"

namespace testkit {

class Carrier;  // server_carrier.h

// What the fake does wrong on purpose.
enum class RegistryFault {
  kNone,
  kDelay,                // waits FaultPlan::delay before writing the answer
  kStall,                // reads the request and never answers
  kHold,                 // reads the request and answers once ReleaseHeld is called
  kNoAnswer,             // reads the request, then ends the stream at once
  kLengthZero,           // L = 0 (the block follows as usual)
  kLengthOverBlock,      // L = B + 1 (the block follows as usual)
  kShortBlock,           // writes B - 1 block bytes, then ends the stream
  kTrailingByte,         // one more byte after the block
  kNoFIN,                // keeps its write side open after the block
  kNonCanonicalBody,     // body keys 1 and 2 swapped, correctly signed
  kWrongKeyID,           // RegistryKeyID of the other key, signed by the preferred key
  kNonPreferredSigner,   // signed by the other key, with its key id
  kWrongRequestDigest,   // RequestSHA256 of other bytes
  kIssuedBeforeRequest,  // body IssuedAtMS 1 ms before the request's
  kExpiresAfterRequest,  // body ExpiresAtMS 1 ms after the request's
  kIssuedAtOffset,       // body IssuedAtMS = the request's + FaultPlan::offsetMS
                         // (ExpiresAtMS stays the request's)
  kExpiresAtOffset,      // body ExpiresAtMS = the request's + FaultPlan::offsetMS
  kEmptyOKResult,        // "ok" with an empty Result
  kOverLimitResult,      // "ok" with a Result one byte over the operation's limit
  kUnavailable,          // signed "unavailable", empty Result
  kBadSignature,         // a signature with one bit flipped
  // HTTPS mode only: the HTTP response around a correct answer.
  kHTTPChunked,           // "Transfer-Encoding: chunked", no length
  kHTTPWrongLength,       // Content-Length one byte short (and that many bytes)
  kHTTPTypeParameters,    // "application/octet-stream; charset=binary"
  kHTTPIdentityEncoding,  // "Content-Encoding: identity"
  kHTTPRedirect,          // 302 with a Location back to /registry/
  kHTTPServerError,       // 500
  kHTTPHugeHeaders,       // 16 KiB of header lines
  kHTTPSlowHeaders,       // the status line, FaultPlan::delay, then the rest
};

// The knob's lower-case name ("trailing_byte", ...), and back.
std::string_view RegistryFaultName(RegistryFault fault);
std::optional<RegistryFault> RegistryFaultFromName(std::string_view name);

struct FaultPlan {
  RegistryFault fault = RegistryFault::kNone;
  std::chrono::milliseconds delay{0};  // kDelay
  std::int64_t offsetMS = 0;           // kIssuedAtOffset, kExpiresAtOffset
  std::string operation{};             // only this operation's answers; "" for every one
  std::size_t times = 0;               // only the next `times` of them; 0 for every one
};

// What a handler sees of one request.
struct RegistryCall {
  const cspregistryv2::ServiceRequest& request;
  base::ByteView encoded;    // the N request bytes as received
  std::uint64_t issuedAtMS;  // the IssuedAtMS the response body will carry
  std::uint64_t nowMS;       // the fake's wall clock
};

// A handler's answer: "ok" with a non-empty result, or "unavailable" with an
// empty one (whatever the handler sets, Status follows the result).
struct RegistryAnswer {
  base::Bytes result;
  static RegistryAnswer Unavailable() { return {}; }
};

using RegistryHandler = std::function<RegistryAnswer(const RegistryCall&)>;

// One served connection.
struct RegistryConnection {
  base::Bytes received;        // every byte the client sent, in order (bounded)
  base::Bytes sent;            // every byte the fake wrote
  std::string operation;       // the parsed request's, "" when it did not parse
  std::string refusal;         // why the fake did not answer normally, "" when it did
                               // (or a fault knob decided): "framing" (no answer),
                               // "request" (did not parse; no answer), "receipt"
                               // (outside the window; "unavailable"), "handler" (the
                               // handler refused; "unavailable"), "eof" (no byte at all)
  bool answered = false;       // a response block was written
  bool clientClosed = false;   // the client ended its stream (or closed)
  base::Bytes nonceHex;        // the 64 digits of the header line, when read
  base::Bytes encodedRequest;  // the N request bytes, when read
  std::string httpHead;        // HTTPS mode: the request head as received
};

// HTTPS mode: the fake speaks TLS (a test CA's leaf) and takes the request
// as the body of one strict POST: "POST /registry/ HTTP/1.1", Host exactly
// serverName:port, Content-Type exactly "application/octet-stream", an exact
// Content-Length, no Transfer-Encoding, Accept-Encoding or Content-Encoding,
// head at most 8192 bytes. Anything else is answered 400 (refusal "http").
// The answer is a 200 with Content-Type "application/octet-stream" and the
// length, then the response stream of the TCP mode.
struct FakeRegistryHTTPS {
  std::string certificatePEM;  // the leaf served (wrong-name, expired, other key: a fault)
  std::string keyPEM;
  base::Bytes caDER;              // the CA the endpoint's profile trusts
  std::string pinCertificatePEM;  // the leaf whose key the endpoint pins; "" pins the served one
  std::string serverName = "registry.test";
};

// Media mode (HTTPS mode only; fake_registry_media.cpp): "media_transport" is
// answered with a description of the fake's media credential service (a
// self-signed certificate for tlsName, made at construction, with server
// authentication), and "GET /media/" upgrades to a WebSocket selecting
// "qs-media-access-v1" with no extension. Over its byte stream the fake runs
// a TLS 1.3 server with that certificate and "qs-media-access/1", exports
// the 32-byte session binding ("EXPORTER-QS-Media-Session-Admission-v1"),
// reads one framed session request, verifies it for its audience, its time
// and that binding, and answers one framed reply: credentials for the
// request's grant (the grant's user name, a 28-character base64 password of
// 20 random bytes, renewal at two thirds of the grant's lifetime), or
// "session_rejected" for a request that does not verify; then it ends the
// stream with close_notify.
struct FakeRegistryMedia {
  std::string tlsName = "media.registry.test";
};

// What the media service does wrong on purpose (SetMediaFault).
enum class MediaFault {
  kNone,
  kTLS12,             // the inner server speaks TLS 1.2 only
  kOtherALPN,         // the inner server speaks only "qs-media-access/2"
  kOtherCertificate,  // the inner server presents another certificate for the name
  kReplyLengthZero,   // L = 0, nothing follows
  kReplyOverLimit,    // a 4097-byte reply ("session_rejected", padded)
  kReplyAtLimit,      // a 4096-byte reply ("session_rejected", padded)
  kExtraByte,         // one byte after the reply
  kNoEOF,             // the reply, then the stream stays open
  kStall,             // reads the request and never answers
  kWrongDigest,       // RequestDigest of other bytes
  kSessionRejected,   // Code "session_rejected"
  kOtherCode,         // Code "quota_exceeded"
  kShortPassword,     // a 27-character password
};

// One media session the fake served.
struct MediaSession {
  std::optional<std::array<std::uint8_t, 32>> binding;  // the exported binding
  bool requestVerified = false;                         // the request verified on it
};

struct FakeRegistryOptions {
  bool ipv6 = false;                         // listen on ::1 instead of 127.0.0.1
  std::optional<FakeRegistryHTTPS> https{};  // unset: the plain TCP mode
  std::optional<FakeRegistryMedia> media{};  // with https: the media mode
  std::string audience = "registry.test";
  std::string realm = "test.realm";
  std::uint64_t bundleRevision = 1;
  // The keys' validity, Unix milliseconds (NotAfter exclusive).
  std::uint64_t keysNotBeforeMS = 1700000000000;  // 2023-11
  std::uint64_t keysNotAfterMS = 4102444800000;   // 2100-01-01
  // Commit and lookup accept only challenges this fake issued (and not
  // expired at the fake's time); false accepts any challenge that verifies.
  bool requireIssuedChallenges = true;
  // The subject generation the join lookup answers name.
  std::uint64_t joinSubjectGeneration = 1;
  // The port Start listens on; 0: a free one.
  std::uint16_t port = 0;
  // Called, outside the fake's lock, after a commit or a publication changed
  // the bindings or routes (AddBinding and AddRoute do not call it), e.g. to
  // keep them for a later fake (Bindings, Routes).
  std::function<void()> stateChanged{};
};

class FakeRegistry {
 public:
  static constexpr std::string_view kPreferredKeyName = TrustFactory::kFakeRegistryPreferredKey;
  static constexpr std::string_view kOtherKeyName = TrustFactory::kFakeRegistryOtherKey;
  static constexpr std::string_view kArtifactRootKeyName = TrustFactory::kFakeRegistryRootKey;
  // The framing on the wire.
  static constexpr std::string_view kClientPrefix = "QS-REGISTRY/2 client ";
  static constexpr std::size_t kHeaderBytes = 90;  // prefix, nonce, LF, N

  explicit FakeRegistry(FakeRegistryOptions options = {});
  ~FakeRegistry();  // Stop()
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // Listens on the loopback address, port 0, and serves connections on its own
  // threads (reused: one per connection served at once). Errors: "fake
  // registry: listen".
  base::Error Start();
  // Closes the listener and every open connection and joins the threads.
  // Idempotent.
  void Stop();

  // The listening address (valid after Start).
  cspcarrier::NetAddress Address() const;

  // ---- Trust material ------------------------------------------------------
  const std::string& Audience() const { return options_.audience; }
  // The bundle of both keys, preferring kPreferredKeyName.
  cspidentity::RegistryTrustBundle Bundle() const;
  base::Bytes PreferredKeyID() const;
  base::Bytes OtherKeyID() const;
  base::Bytes PreferredPublicKey() const;
  // The loopback registry endpoint of Address() (after Start): "ip_literal",
  // policy "test_loopback", the one address as target; no carrier (plain TCP),
  // or in HTTPS mode carrier "https" with a private-CA profile for serverName
  // pinned to the leaf's key.
  cspconnectioninfo::FixedServiceEndpoint Endpoint() const;
  // A routing manifest naming Endpoint(), signed by kArtifactRootKeyName,
  // issued at issuedAtMS; and that root's entry.
  cspconnectioninfo::ServiceRoutingManifestEnvelope SignedManifest(std::uint64_t issuedAtMS) const;
  cspconnectioninfo::ArtifactRootEntry ArtifactRoot() const;
  // A test's own TrustFactory makes the same keys from the names above.

  // ---- Behaviour -----------------------------------------------------------
  // The fake's wall clock is the system's plus the skew.
  void SetClockSkew(std::chrono::milliseconds skew);
  std::uint64_t NowMS() const;
  // One fault for every later connection; FaultPlan{} clears it.
  void SetFault(FaultPlan plan);
  // Answers every exchange held by kHold, and any later one at once, until
  // the next SetFault.
  void ReleaseHeld();
  // Installs (or replaces) the handler of an operation. Built in: "challenge",
  // "commit", "lookup", "join_lookup", "time_reference", "rendezvous_ticket"
  // (a proof that verifies gets the preferred key's ticket, issued at the
  // answer's time and ending with the proof, its challenge or the request),
  // "post_join_rendezvous_ticket" (PostJoinTicket below),
  // "mobile_rendezvous_ticket" (a verified proof on an issued challenge gets
  // the preferred key's ticket, issued at the answer's time and ending with
  // the proof or the request), "target_route_publish", "target_route_lookup"
  // and their Mobile forms (whose routes carry admission metadata),
  // "relay_recommendation" and "security_node_trust" (SetSecurityNode). An
  // operation without a handler is answered "unavailable".
  void SetHandler(std::string_view operation, RegistryHandler handler);
  // A binding that lookups find (commits add theirs too).
  void AddBinding(const cspidentity::Binding& binding);
  // Target routes (fake_registry_routes.cpp): one per target realm, public
  // ID and channel. A publication is taken when it decodes for the
  // request's audience and names the stored revision (0 for none) as the
  // one it replaces; its answer is the stored route. A lookup finds the
  // stored route; one carrying an owner's self-lookup is answered only when
  // that lookup verifies over a challenge this fake issued. AddRoute stores a
  // route as it is, unchecked (for answers a publication could not make).
  void AddRoute(const cspregistryv2::TargetRoute& route);
  std::optional<cspregistryv2::TargetRoute> StoredRoute(const cspidentity::Realm& realm,
                                                        cspidentity::PublicID publicID,
                                                        std::string_view channel) const;
  // Every binding and route held, in the order they were first stored.
  std::vector<cspidentity::Binding> Bindings() const;
  std::vector<cspregistryv2::TargetRoute> Routes() const;

  // ---- Media mode ----------------------------------------------------------
  void SetMediaFault(MediaFault fault);
  // The described certificate (DER); empty outside the media mode.
  base::Bytes MediaCertificateDER() const;
  // Every media session served, in the order they finished.
  std::vector<MediaSession> MediaSessions() const;

  // ---- Security node answers (fake_registry_security_node.cpp) -------------
  // The node the built-in "relay_recommendation" and "security_node_trust"
  // answers name. Until SetSecurityNode both are answered "unavailable".
  struct SecurityNode {
    // The node's relay endpoint as the test gives it (a fake relay on
    // loopback, "wss", a loopback policy); the answers carry it with
    // NodeKeySHA256 of the factory key "security-node" and its id recomputed
    // (SecurityNodeEndpoint).
    cspconnectioninfo::FixedServiceEndpoint relay;
    // The digest of the service routing manifest the client's bootstrap
    // trusts (the statement names it).
    base::Bytes manifestSHA256;
    std::string channel = "test";
    // Another node id or revision makes the same relay a different approval.
    std::string nodeID = "node-1.eu_west";
    std::uint64_t nodeRevision = 1;
    // 0: a minute before the answer's time; expiry 0: a day after the issue.
    std::uint64_t issuedAtMS = 0;
    std::uint64_t expiresAtMS = 0;
  };
  // Installs (or replaces: the switch to another node, revision or endpoint)
  // the node. The statement, {audience, channel, realm, manifest digest,
  // preferred key id, node id, node key digest, revision, endpoint, times},
  // is signed by kPreferredKeyName when an answer is made. A recommendation
  // must ask for the node's channel; a node trust request must name the
  // node's endpoint id, or its host and port, on that channel.
  void SetSecurityNode(SecurityNode node);
  // The relay endpoint the answers name (valid after SetSecurityNode).
  cspconnectioninfo::FixedServiceEndpoint SecurityNodeEndpoint() const;
  // The signed statement an answer made at `issuedAtMS` carries.
  base::Bytes SecurityNodeStatement(std::uint64_t issuedAtMS) const;
  // The built-in "relay_recommendation" and "security_node_trust" answers,
  // for a test's handler that holds a call before passing it on.
  RegistryAnswer RelayRecommendation(const RegistryCall& call);
  RegistryAnswer SecurityNodeTrust(const RegistryCall& call);

  // The built-in "post_join_rendezvous_ticket" answer (fake_registry_post_join.cpp):
  // the requester's signature and the route capability (signed by the
  // companion's identity key) verified, a retry controller's status-2 release
  // verified against the capability at the fake's time, then a success
  // record whose ticket carries the capability's route, parties and artifact
  // service authority, the proof's roles and digest, a fresh TicketID,
  // generation 1, RetryReleaseSHA256 null or the release's digest, and a
  // window inside the proof's. `edit` may change the ticket body and the name
  // of the key that signs it (kPreferredKeyName) before signing; a test
  // installs it with SetHandler.
  using PostJoinTicketEdit =
      std::function<void(cspregistryv2::PostJoinRelayTicketBody& body, std::string& signer)>;
  RegistryAnswer PostJoinTicket(const RegistryCall& call, const PostJoinTicketEdit& edit = {});
  // The built-in "rendezvous_ticket" answer, for a test's handler that
  // answers some calls itself and passes the others on.
  RegistryAnswer RendezvousTicket(const RegistryCall& call);

  // ---- Capture -------------------------------------------------------------
  // Every finished connection, in the order they were accepted (a client's
  // sequential exchanges appear in its order).
  std::vector<RegistryConnection> Connections() const;
  // Waits until `count` connections have finished (the client closed or the
  // fake gave up), at most `timeout`. True when they have.
  bool WaitForConnections(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until no accepted connection is still being served, at most
  // `timeout`: once a client's exchanges have returned, their records are
  // then all in Connections(). True when idle.
  bool WaitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` requests have been read in full (before any answer).
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` answers have taken a fault of the plan (a stall
  // counts once its request was read), at most `timeout`. True when they have.
  bool WaitForFaults(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Forgets the finished connections and the request count; connections
  // accepted before it are not recorded when they finish.
  void ClearConnections();

  // The response block size of an operation (26624 for the two Mobile route
  // operations, 8192 otherwise).
  static std::size_t BlockSize(std::string_view operation);

 private:
  struct Served;
  void StartServerLocked();
  void ServeLoop();
  void Serve(std::shared_ptr<Served> served);
  RegistryConnection Exchange(cspcarrier::Conn& conn);
  RegistryConnection ExchangeHTTPS(Served& served);
  RegistryConnection ExchangeMedia(std::unique_ptr<Carrier> carrier, base::Bytes head,
                                   RegistryConnection record);
  void MakeMediaCertificates();
  RegistryAnswer MediaTransport(const RegistryCall& call);
  base::Bytes BuildResponse(const cspregistryv2::ServiceRequest& request, base::ByteView encoded,
                            const FaultPlan& plan, RegistryConnection& record);
  bool WaitStopped(std::chrono::milliseconds d);
  // The fault plan for one answer of `operation`, used up by it. Under mu_.
  FaultPlan TakeFaultLocked(const std::string& operation);
  RegistryAnswer Challenge(const RegistryCall& call);
  RegistryAnswer Commit(const RegistryCall& call);
  RegistryAnswer Lookup(const RegistryCall& call);
  RegistryAnswer JoinLookup(const RegistryCall& call);
  RegistryAnswer TimeReference(const RegistryCall& call);
  RegistryAnswer MobileRendezvousTicket(const RegistryCall& call);
  RegistryAnswer TargetRoutePublish(const RegistryCall& call);
  RegistryAnswer TargetRouteLookup(const RegistryCall& call);
  bool ChallengeIssued(const cspregistryv2::IdentityChallenge& challenge, std::uint64_t nowMS);

  FakeRegistryOptions options_;
  TrustFactory trust_;  // keys made in the constructor; read-only afterwards
  cspidentity::RegistryTrustBundle bundle_;
  // The two response signers, checked once here rather than before every
  // signature, as a registry holds its loaded keys.
  std::optional<base::crypto::Ed25519SigningKey> preferredSigner_, otherSigner_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool holdReleased_ = false;  // kHold answers (ReleaseHeld, until SetFault)
  std::chrono::milliseconds skew_{0};
  FaultPlan fault_;
  std::map<std::string, RegistryHandler, std::less<>> handlers_;
  std::vector<cspregistryv2::IdentityChallenge> issued_;
  std::vector<cspidentity::Binding> bindings_;
  std::vector<cspregistryv2::TargetRoute> routes_;
  std::optional<SecurityNode> securityNode_;  // relay with the node key digest and id
  struct MediaKey {
    base::Bytes certificateDER;
    base::Bytes keyDER;
  };
  MediaKey media_, otherMedia_;  // made in the constructor; read-only afterwards
  MediaFault mediaFault_ = MediaFault::kNone;
  std::vector<MediaSession> mediaSessions_;
  std::vector<RegistryConnection> finished_;
  std::vector<std::uint64_t> finishedSequence_;  // accept order of finished_
  std::uint64_t accepted_ = 0;
  std::uint64_t clearedAt_ = 0;  // connections accepted before it are forgotten
  std::size_t requestsRead_ = 0;
  std::size_t faultsTaken_ = 0;                  // answers that took a fault of the plan
  std::vector<std::shared_ptr<Served>> active_;  // connections being served

  int listenFd_ = -1;
  cspcarrier::NetAddress address_;
  std::vector<std::thread> servers_;  // serving threads (joined by Stop)
  std::size_t waiting_ = 0;           // of them, those waiting in accept
};

}  // namespace testkit
