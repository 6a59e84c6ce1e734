#include "testkit/fake_registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/hash.h"
#include "base/io.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspidentity/join_lookup_verifier.h"
#include "companion/cspregistryv2/time_reference_wire.h"
#include "testkit/error_assert.h"
#include "testkit/peer_process.h"
#include "testkit/python_peer.h"
#include "testkit/server_carrier.h"

namespace testkit {
namespace {

namespace rv2 = cspregistryv2;
using namespace std::chrono_literals;

constexpr std::string_view kNonce =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A directory of this test alone (each of several test programs running at
// once gets its own), removed with everything in it at the end of the scope;
// `path` ends with a slash.
struct OwnDirectory {
  explicit OwnDirectory(const std::string& name) {
    std::string made = ::testing::TempDir() + name + "-XXXXXX";
    if (::mkdtemp(made.data())) path = made + "/";
    EXPECT_FALSE(path.empty()) << made;
  }
  ~OwnDirectory() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;
  std::string path;
};

std::uint64_t NowMS() {
  return std::uint64_t(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
}

base::Bytes Frame(base::ByteView encoded, std::string_view nonceHex = kNonce) {
  std::string line = std::string(FakeRegistry::kClientPrefix) + std::string(nonceHex) + "\n";
  base::Bytes out(line.size() + 4 + encoded.size());
  std::copy(line.begin(), line.end(), out.begin());
  auto at = out.begin() + std::ptrdiff_t(line.size());
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = std::uint8_t(encoded.size() >> shift);
  std::copy(encoded.begin(), encoded.end(), at);
  return out;
}

// What came back on one connection: every byte until the end of the stream,
// or until nothing arrived for `quiet`.
struct Reply {
  base::Bytes bytes;
  bool ended = false;  // the fake ended its stream

  std::uint32_t Length() const {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
  }
  base::Result<rv2::ServiceResponse> Response() const {
    rv2::ServiceResponse response;
    if (auto err = cspwire::UnmarshalExact(base::ByteView(bytes).subspan(4, Length()), response))
      return base::Fail(err);
    return response;
  }
};

Reply Send(const cspcarrier::NetAddress& address, base::ByteView stream,
           std::chrono::milliseconds quiet = 2000ms) {
  Reply reply;
  auto conn = cspcarrier::DialTCP(base::Context::Background(), address);
  EXPECT_TRUE(conn.has_value());
  if (!conn) return reply;
  EXPECT_FALSE(base::WriteAll(**conn, stream));
  std::uint8_t buf[4096];
  for (;;) {
    (void)(*conn)->SetReadDeadline(base::SystemContinuousClock().Now() + quiet);
    auto r = (*conn)->Read(base::MutableByteView(buf, sizeof buf));
    if (r.n > 0) reply.bytes.insert(reply.bytes.end(), buf, buf + r.n);
    if (r.err) {
      reply.ended = base::Is(r.err, base::ErrEOF);
      break;
    }
  }
  (void)(*conn)->Close();
  return reply;
}

Reply Send(const FakeRegistry& registry, base::ByteView stream,
           std::chrono::milliseconds quiet = 2000ms) {
  return Send(registry.Address(), stream, quiet);
}

class FakeRegistryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(registry.Start()); }

  rv2::ServiceRequest Request(std::string_view operation, base::ByteView payload) {
    return trust.RegistryRequest(operation, registry.Audience(), payload, NowMS());
  }
  rv2::ServiceRequest ChallengeRequest(const cspidentity::Binding& who, std::string_view action) {
    rv2::ChallengeRequest c{who.Realm, std::string(action), who.PublicID};
    return Request(rv2::kOpChallenge, ASSERT_VALUE(cspwire::Marshal(c)));
  }
  // Sends the request (to `at`, the fixture's registry when not given) and
  // verifies the answer with the preferred key.
  base::Result<rv2::ServiceResponseBody> Execute(
      const rv2::ServiceRequest& request, Reply* out = nullptr,
      std::optional<cspcarrier::NetAddress> at = std::nullopt) {
    // Also runs on clients' own threads: errors are returned, not asserted.
    auto encoded = rv2::EncodeRequest(request);
    if (!encoded) return base::Fail(encoded.error());
    Reply reply = Send(at ? *at : registry.Address(), Frame(*encoded));
    if (out) *out = reply;
    if (reply.bytes.size() != 4 + FakeRegistry::BlockSize(request.Operation) || !reply.ended)
      return base::Fail(base::Error::Fixed("response block layout"));
    auto response = reply.Response();
    if (!response) return base::Fail(response.error());
    return rv2::verifyResponseWithRequest(response->Body, response->Signature,
                                          registry.PreferredKeyID(), request,
                                          registry.PreferredPublicKey(), rv2::EncodeRequest);
  }
  // A "time_reference" request, which no clock skew refuses.
  rv2::ServiceRequest TimeRequest() {
    rv2::TimeReferenceRequest t{std::string(rv2::kTimeReferenceDomain), base::Bytes(32, 0x33)};
    rv2::ServiceRequest request = Request(rv2::kOpTimeReference, cspwire::Marshal(t).value());
    request.RequestID = base::Bytes(32, 0x33);
    request.IssuedAtMS = rv2::kTimeRequestIssuedAtMS;
    request.ExpiresAtMS = rv2::kTimeRequestExpiresAtMS;
    return request;
  }
  rv2::IdentityChallenge Challenge(const cspidentity::Binding& who, std::string_view action) {
    auto body = Execute(ChallengeRequest(who, action));
    EXPECT_TRUE(body.has_value());
    rv2::IdentityChallenge c;
    if (body) {
      EXPECT_FALSE(cspwire::UnmarshalExact(body->Result.view(), c));
    }
    return c;
  }

  TrustFactory trust;
  FakeRegistry registry;
  cspidentity::Binding companion = trust.Identity("companion", "companion", "test.realm", 123456789,
                                                  "Workstation", 1, NowMS() - 3600000);
  cspidentity::Binding agent = trust.Identity("agent", "agent", "test.realm", 987654321,
                                              "Support Phone", 1, NowMS() - 3600000);
};

TEST_F(FakeRegistryTest, ChallengeOverLoopbackTCP) {
  auto request = ChallengeRequest(companion, rv2::kActionRendezvousEndpoint);
  auto encoded = ASSERT_VALUE(rv2::EncodeRequest(request));
  Reply reply;
  auto body = Execute(request, &reply);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->Status, "ok");
  EXPECT_EQ(reply.bytes.size(), 4u + 8192);
  rv2::IdentityChallenge challenge;
  ASSERT_FALSE(cspwire::UnmarshalExact(body->Result.view(), challenge));
  EXPECT_FALSE(challenge.ValidateAtIssue(body->IssuedAtMS));
  EXPECT_EQ(challenge.Audience, registry.Audience());
  EXPECT_EQ(challenge.Action, rv2::kActionRendezvousEndpoint);
  EXPECT_EQ(challenge.PublicID, companion.PublicID);

  ASSERT_TRUE(registry.WaitForConnections(1));
  auto seen = registry.Connections()[0];
  EXPECT_EQ(seen.received, Frame(encoded));  // exactly N + 90 bytes
  EXPECT_EQ(seen.received.size(), encoded.size() + FakeRegistry::kHeaderBytes);
  EXPECT_EQ(seen.nonceHex, base::Bytes(kNonce.begin(), kNonce.end()));
  EXPECT_EQ(seen.operation, "challenge");
  EXPECT_EQ(seen.refusal, "");
  EXPECT_TRUE(seen.answered);
  EXPECT_TRUE(seen.clientClosed);
  EXPECT_EQ(seen.sent, reply.bytes);
}

TEST_F(FakeRegistryTest, ChallengeCommitLookup) {
  auto registration = Challenge(companion, rv2::kActionRegister);
  auto commit = Request(
      rv2::kOpCommit,
      ASSERT_VALUE(cspwire::Marshal(trust.SignClaimAs("companion", registration, companion))));
  auto committed = Execute(commit);
  ASSERT_TRUE(committed.has_value()) << committed.error();
  cspidentity::Binding binding;
  ASSERT_FALSE(cspwire::UnmarshalExact(committed->Result.view(), binding));
  EXPECT_TRUE(binding.Equal(companion));

  auto asking = Challenge(agent, rv2::kActionLookup);
  auto lookup = Request(
      rv2::kOpLookup,
      ASSERT_VALUE(cspwire::Marshal(trust.SignLookupAs("agent", asking, agent, companion))));
  auto found = Execute(lookup);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_FALSE(cspwire::UnmarshalExact(found->Result.view(), binding));
  EXPECT_TRUE(binding.Equal(companion));

  // Nobody registered the agent: "unavailable", signed.
  auto reverse = Challenge(companion, rv2::kActionLookup);
  auto missing = Execute(Request(rv2::kOpLookup, ASSERT_VALUE(cspwire::Marshal(trust.SignLookupAs(
                                                     "companion", reverse, companion, agent)))));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(missing->Status, "unavailable");

  // A challenge the fake never issued is refused.
  auto forged = trust.RegistryChallenge(registry.Audience(), companion, rv2::kActionRegister,
                                        NowMS() + 60000);
  auto refused = Execute(Request(rv2::kOpCommit, ASSERT_VALUE(cspwire::Marshal(trust.SignClaimAs(
                                                     "companion", forged, companion)))));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Status, "unavailable");
}

TEST_F(FakeRegistryTest, TimeReference) {
  rv2::TimeReferenceRequest t{std::string(rv2::kTimeReferenceDomain), base::Bytes(32, 0x33)};
  rv2::ServiceRequest request = Request(rv2::kOpTimeReference, ASSERT_VALUE(cspwire::Marshal(t)));
  request.RequestID = base::Bytes(32, 0x33);
  request.IssuedAtMS = rv2::kTimeRequestIssuedAtMS;
  request.ExpiresAtMS = rv2::kTimeRequestExpiresAtMS;
  registry.SetClockSkew(-5000ms);
  std::uint64_t before = NowMS();
  auto body = Execute(request);
  ASSERT_TRUE(body.has_value()) << body.error();
  rv2::TimeReferenceResult result;
  ASSERT_FALSE(cspwire::UnmarshalExact(body->Result.view(), result));
  EXPECT_EQ(result.RegistryTimeMS, body->IssuedAtMS);
  EXPECT_LE(result.RegistryTimeMS, before - 4000);  // on the fake's own (skewed) clock
}

TEST_F(FakeRegistryTest, JoinLookupAnswersAreSignedByThePreferredKey) {
  auto now = base::SystemWallClock().Now();
  auto intent = trust.JoinIntent(agent, companion, NowMS());
  auto built = cspidentity::BuildIntentJoinBindingLookup(
      trust.Key("companion").privateKey.view(), trust.JoinIntentEnvelope("agent", intent),
      registry.Audience(), std::chrono::seconds(30), companion, registry.PreferredKeyID(), now);
  ASSERT_TRUE(built.has_value()) << built.error();
  auto body = Execute(Request(rv2::kOpJoinLookup, built->Request));
  ASSERT_TRUE(body.has_value()) << body.error();
  ASSERT_EQ(body->Status, "ok");
  EXPECT_LE(body->Result.size(), 4096u);
  auto bundle = registry.Bundle();
  auto verifier =
      ASSERT_VALUE(cspidentity::NewJoinLookupResponseVerifier(bundle, bundle.Revision, now));
  EXPECT_FALSE(
      verifier->Verify(built->Request, body->Result, agent, base::SystemWallClock().Now()));

  // A handler is one function: replacing it changes the answer.
  registry.SetHandler(rv2::kOpJoinLookup,
                      [](const RegistryCall&) { return RegistryAnswer{base::Bytes(4097, 1)}; });
  body = Execute(Request(rv2::kOpJoinLookup, built->Request));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->Result.size(), 4097u);
}

TEST_F(FakeRegistryTest, OwnedChallengeNeedsTheOwnersSignature) {
  constexpr std::string_view kOwnerLabel{"QS public identity challenge request ownership v2\0", 50};
  for (std::string_view signer : {"companion", "agent"}) {
    SCOPED_TRACE(signer);
    auto request = ChallengeRequest(companion, rv2::kActionRendezvousEndpoint);
    request.OwnerBinding = ASSERT_VALUE(cspwire::Marshal(companion));
    request.OwnerSignature =
        trust.Sign(signer, kOwnerLabel, ASSERT_VALUE(cspwire::Marshal(request)));
    auto body = Execute(request);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(body->Status, signer == "companion" ? "ok" : "unavailable");
  }
}

TEST_F(FakeRegistryTest, ServesConcurrentClients) {
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::atomic<int> verified{0};
  const rv2::ServiceRequest request = ChallengeRequest(companion, rv2::kActionRegister);
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto body = Execute(request);
      if (body && body->Status == "ok") ++verified;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(verified.load(), kClients);
  ASSERT_TRUE(registry.WaitForConnections(kClients));
  EXPECT_EQ(registry.Connections().size(), std::size_t(kClients));
}

// Stalled connections keep their serving threads; a later client is still
// answered, and the finished connections are listed in accept order.
TEST_F(FakeRegistryTest, KeepsFinishedConnectionsInAcceptOrder) {
  registry.SetFault({RegistryFault::kStall, 0ms, 0, std::string(rv2::kOpChallenge)});
  std::vector<std::unique_ptr<cspcarrier::Conn>> stalled;
  for (std::size_t i = 1; i <= 3; ++i) {
    auto conn = cspcarrier::DialTCP(base::Context::Background(), registry.Address());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_FALSE(base::WriteAll(
        **conn,
        Frame(rv2::EncodeRequest(ChallengeRequest(companion, rv2::kActionRegister)).value())));
    ASSERT_TRUE(registry.WaitForRequests(i));  // accepted before the next connect
    stalled.push_back(std::move(*conn));
  }
  auto body = Execute(TimeRequest());
  ASSERT_TRUE(body.has_value()) << body.error();
  ASSERT_TRUE(registry.WaitForConnections(1));
  for (auto& conn : stalled) (void)conn->Close();
  ASSERT_TRUE(registry.WaitForConnections(4));
  auto got = registry.Connections();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].operation, rv2::kOpChallenge);
    EXPECT_FALSE(got[i].answered);
  }
  EXPECT_EQ(got[3].operation, rv2::kOpTimeReference);
  EXPECT_TRUE(got[3].answered);
}

TEST_F(FakeRegistryTest, ForgetsConnectionsAcceptedBeforeAClear) {
  registry.SetFault({RegistryFault::kStall, 0ms, 0, std::string(rv2::kOpChallenge)});
  auto conn = cspcarrier::DialTCP(base::Context::Background(), registry.Address()).value();
  ASSERT_FALSE(base::WriteAll(
      *conn, Frame(rv2::EncodeRequest(ChallengeRequest(companion, rv2::kActionRegister)).value())));
  ASSERT_TRUE(registry.WaitForRequests(1));
  registry.ClearConnections();
  auto body = Execute(TimeRequest());
  ASSERT_TRUE(body.has_value()) << body.error();
  registry.Stop();  // ends the stalled connection and waits for every serving thread
  auto got = registry.Connections();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, rv2::kOpTimeReference);
}

TEST_F(FakeRegistryTest, StopEndsAStalledConnection) {
  registry.SetFault({RegistryFault::kStall, 0ms, 0, ""});
  auto conn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), registry.Address()));
  ASSERT_FALSE(base::WriteAll(
      *conn,
      Frame(ASSERT_VALUE(rv2::EncodeRequest(ChallengeRequest(companion, rv2::kActionRegister))))));
  ASSERT_TRUE(registry.WaitForRequests(1));
  registry.Stop();  // returns although the client keeps its connection open
  std::uint8_t buf[1];
  EXPECT_TRUE(base::Is(conn->Read(base::MutableByteView(buf, 1)).err, base::ErrEOF));
  ASSERT_EQ(registry.Connections().size(), 1u);
  EXPECT_FALSE(registry.Connections()[0].answered);
}

// A held exchange is answered only once the test releases it; Stop ends
// one still held without an answer.
TEST_F(FakeRegistryTest, AHeldExchangeIsAnsweredOnRelease) {
  registry.SetFault({RegistryFault::kHold, 0ms, 0, ""});
  EXPECT_EQ(RegistryFaultFromName("hold"), RegistryFault::kHold);
  auto request = ChallengeRequest(companion, rv2::kActionRegister);
  auto conn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), registry.Address()));
  ASSERT_FALSE(base::WriteAll(*conn, Frame(ASSERT_VALUE(rv2::EncodeRequest(request)))));
  ASSERT_TRUE(registry.WaitForRequests(1));
  EXPECT_TRUE(registry.Connections().empty());  // still held
  registry.ReleaseHeld();
  base::Bytes reply;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = conn->Read(base::MutableByteView(buf, sizeof buf));
    reply.insert(reply.end(), buf, buf + r.n);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
      break;
    }
  }
  EXPECT_EQ(reply.size(), 4 + FakeRegistry::BlockSize(rv2::kOpChallenge));
  (void)conn->Close();
  ASSERT_TRUE(registry.WaitForConnections(1));
  EXPECT_TRUE(registry.Connections()[0].answered);

  registry.SetFault({RegistryFault::kHold, 0ms, 0, ""});  // held again until released
  auto held = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), registry.Address()));
  ASSERT_FALSE(base::WriteAll(*held, Frame(ASSERT_VALUE(rv2::EncodeRequest(request)))));
  ASSERT_TRUE(registry.WaitForRequests(2));
  registry.Stop();
  EXPECT_TRUE(base::Is(held->Read(base::MutableByteView(buf, 1)).err, base::ErrEOF));
  ASSERT_EQ(registry.Connections().size(), 2u);
  EXPECT_FALSE(registry.Connections()[1].answered);
}

TEST_F(FakeRegistryTest, ReceiptWindowRunsOnTheFakesClock) {
  registry.SetClockSkew(121000ms);
  auto body = Execute(ChallengeRequest(companion, rv2::kActionRegister));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->Status, "unavailable");
  ASSERT_TRUE(registry.WaitForConnections(1));
  EXPECT_EQ(registry.Connections()[0].refusal, "receipt");

  registry.SetClockSkew(-100000ms);  // behind: the request is from its future
  body = Execute(ChallengeRequest(companion, rv2::kActionRegister));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->Status, "ok");
}

TEST_F(FakeRegistryTest, ReadsTheFramingStrictly) {
  auto encoded =
      ASSERT_VALUE(rv2::EncodeRequest(ChallengeRequest(companion, rv2::kActionRegister)));
  std::string upper(kNonce);
  for (auto& c : upper) c = char(std::toupper(c));
  base::Bytes badLF = Frame(encoded);
  badLF[85] = '\r';
  base::Bytes zeroLength = Frame(base::ByteView());
  base::Bytes badPrefix = Frame(encoded);
  badPrefix[0] = 'q';
  base::Bytes truncated = Frame(encoded);
  truncated.pop_back();
  struct Case {
    const char* name;
    base::Bytes stream;
    std::string refusal;
  } cases[] = {
      {"upper-case nonce", Frame(encoded, upper), "framing"},
      {"no line feed", badLF, "framing"},
      {"length 0", zeroLength, "framing"},
      {"prefix", badPrefix, "framing"},
      {"one byte short", truncated, "framing"},
      {"nothing", {}, "eof"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's stream ends after the bytes: the fake must not wait for more.
    auto conn = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), registry.Address()));
    ASSERT_FALSE(base::WriteAll(*conn, c.stream));
    ASSERT_FALSE(conn->CloseWrite());
    std::uint8_t buf[16];
    auto r = base::ReadFull(*conn, base::MutableByteView(buf, sizeof buf));
    EXPECT_EQ(r.n, 0);  // no answer, just the end of the stream
    (void)conn->Close();
    ASSERT_TRUE(registry.WaitForConnections(++n));
    auto seen = registry.Connections().back();
    EXPECT_EQ(seen.refusal, c.refusal);
    EXPECT_FALSE(seen.answered);
    EXPECT_EQ(seen.received, c.stream);
  }
}

TEST_F(FakeRegistryTest, FaultKnobs) {
  using F = RegistryFault;
  const std::size_t kB = 8192;
  enum class Expect { kVerifies, kUnavailable, kLayout, kEnvelope, kBody, kSignature };
  struct Case {
    F fault;
    Expect expect;
    std::size_t replyBytes;  // bytes on the wire
    bool ended = true;
  } cases[] = {
      {F::kDelay, Expect::kVerifies, 4 + kB},
      {F::kLengthZero, Expect::kLayout, 4 + kB},
      {F::kLengthOverBlock, Expect::kLayout, 4 + kB},
      {F::kShortBlock, Expect::kLayout, 4 + kB - 1},
      {F::kTrailingByte, Expect::kLayout, 4 + kB + 1},
      {F::kNoFIN, Expect::kLayout, 4 + kB, false},
      {F::kNoAnswer, Expect::kLayout, 0},
      {F::kStall, Expect::kLayout, 0, false},
      {F::kNonCanonicalBody, Expect::kBody, 4 + kB},
      {F::kWrongKeyID, Expect::kBody, 4 + kB},
      {F::kNonPreferredSigner, Expect::kBody, 4 + kB},
      {F::kWrongRequestDigest, Expect::kBody, 4 + kB},
      {F::kIssuedBeforeRequest, Expect::kBody, 4 + kB},
      {F::kExpiresAfterRequest, Expect::kBody, 4 + kB},
      {F::kEmptyOKResult, Expect::kBody, 4 + kB},
      {F::kOverLimitResult, Expect::kEnvelope, 4 + kB},
      {F::kUnavailable, Expect::kUnavailable, 4 + kB},
      {F::kBadSignature, Expect::kSignature, 4 + kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RegistryFaultName(c.fault)));
    EXPECT_EQ(RegistryFaultFromName(RegistryFaultName(c.fault)), c.fault);
    registry.SetFault({c.fault, 100ms, 0, ""});
    auto request = ChallengeRequest(companion, rv2::kActionRegister);
    Reply reply = Send(registry, Frame(ASSERT_VALUE(rv2::EncodeRequest(request))), 300ms);
    EXPECT_EQ(reply.bytes.size(), c.replyBytes);
    EXPECT_EQ(reply.ended, c.ended);
    if (c.expect == Expect::kLayout) {
      if (c.fault == F::kLengthZero) {
        EXPECT_EQ(reply.Length(), 0u);
      }
      if (c.fault == F::kLengthOverBlock) {
        EXPECT_EQ(reply.Length(), kB + 1);
      }
      if (c.fault == F::kShortBlock || c.fault == F::kTrailingByte || c.fault == F::kNoFIN) {
        EXPECT_TRUE(reply.Response().has_value());  // only the layout is wrong
      }
      continue;
    }
    auto response = reply.Response();
    ASSERT_TRUE(response.has_value());
    auto body = rv2::verifyResponseWithRequest(response->Body, response->Signature,
                                               registry.PreferredKeyID(), request,
                                               registry.PreferredPublicKey(), rv2::EncodeRequest);
    switch (c.expect) {
      case Expect::kVerifies:
      case Expect::kUnavailable:
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(body->Status, c.expect == Expect::kVerifies ? "ok" : "unavailable");
        break;
      case Expect::kEnvelope:
        EXPECT_RESULT_ERROR(body, rv2::ErrResponseEnvelope);
        break;
      case Expect::kBody:
        EXPECT_RESULT_ERROR(body, rv2::ErrResponseBody);
        break;
      case Expect::kSignature:
        EXPECT_RESULT_ERROR(body, rv2::ErrResponseSignature);
        break;
      default:
        break;
    }
    if (c.fault == F::kNonPreferredSigner) {
      // Correctly signed by the other key of the bundle.
      auto other = rv2::verifyResponseWithRequest(
          response->Body, response->Signature, registry.OtherKeyID(), request,
          registry.Bundle().Keys[1].PublicKey, rv2::EncodeRequest);
      EXPECT_TRUE(other.has_value());
    }
  }

  // A fault for one operation leaves the others alone.
  registry.SetFault({F::kUnavailable, 0ms, 0, "commit"});
  EXPECT_EQ(ASSERT_VALUE(Execute(ChallengeRequest(companion, rv2::kActionRegister))).Status, "ok");
  registry.SetFault({});
  EXPECT_EQ(ASSERT_VALUE(Execute(ChallengeRequest(companion, rv2::kActionRegister))).Status, "ok");
}

TEST_F(FakeRegistryTest, IssuedAtOffset) {
  registry.SetFault({RegistryFault::kIssuedAtOffset, 0ms, 1234, ""});
  auto request = ChallengeRequest(companion, rv2::kActionRegister);
  auto body = Execute(request);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->IssuedAtMS, request.IssuedAtMS + 1234);
  EXPECT_EQ(body->ExpiresAtMS, request.ExpiresAtMS);
}

TEST_F(FakeRegistryTest, TrustMaterial) {
  auto bundle = registry.Bundle();
  EXPECT_FALSE(bundle.ValidateAt(base::SystemWallClock().Now(), 1));
  ASSERT_EQ(bundle.Keys.size(), 2u);
  EXPECT_EQ(base::Bytes(bundle.PreferredKeyID.begin(), bundle.PreferredKeyID.end()),
            registry.PreferredKeyID());
  EXPECT_EQ(bundle.Keys[0].KeyID,
            trust.FakeRegistryBundle(registry.Audience(), 1, 0, 1).Keys[0].KeyID);

  auto endpoint = registry.Endpoint();
  EXPECT_FALSE(endpoint.validate("test", cspconnectioninfo::kServiceRegistry));
  EXPECT_ERROR(endpoint.validate("production", cspconnectioninfo::kServiceRegistry),
               cspconnectioninfo::ErrTestEndpoint);
  EXPECT_TRUE(endpoint.allowsResolvedAddress(registry.Address().ip));
  EXPECT_EQ(endpoint.Port, registry.Address().port);

  auto manifest = registry.SignedManifest(NowMS());
  auto root = registry.ArtifactRoot();
  cspconnectioninfo::ServiceRoutingManifestBody body;
  ASSERT_FALSE(cspwire::UnmarshalExact(manifest.Body, body));
  ASSERT_EQ(body.RegistryEndpoints.size(), 1u);
  EXPECT_EQ(body.RegistryEndpoints[0], endpoint);
  base::Bytes input(cspconnectioninfo::kManifestSignatureLabel.begin(),
                    cspconnectioninfo::kManifestSignatureLabel.end());
  input.insert(input.end(), manifest.Body.begin(), manifest.Body.end());
  EXPECT_TRUE(base::crypto::Ed25519Verify(root.PublicKey, input, manifest.Signature));
}

TEST(FakeRegistryIPv6, ServesOnLoopbackV6) {
  FakeRegistry registry({.ipv6 = true});
  ASSERT_FALSE(registry.Start());
  EXPECT_EQ(registry.Address().ip.family, cspconnectioninfo::IPFamily::kIPv6);
  EXPECT_FALSE(registry.Endpoint().validate("test", cspconnectioninfo::kServiceRegistry));
  auto conn = cspcarrier::DialTCP(base::Context::Background(), registry.Address());
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Close();
  EXPECT_TRUE(registry.WaitForConnections(1));
}

// The fake against a client we did not write: the script frames its request
// from the exchange's text and checks the block layout and the signature with
// the bundle's preferred key.
std::map<std::string, std::string> RunPeer(const std::string& args) {
  return RunPythonLines(std::string(QS_SOURCE_ROOT) + "/testkit/testdata/fake_registry_peer.py " +
                        args + " 2>&1");
}

TEST(FakeRegistryPythonPeer, ExchangesWithAClientWeDidNotWrite) {
  TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    FakeRegistry registry({.ipv6 = ipv6});
    ASSERT_FALSE(registry.Start());
    OwnDirectory own("fake_registry_bundle");
    std::string bundle = own.path + "fake_registry_bundle.cbor";
    auto bytes = ASSERT_VALUE(cspwire::Marshal(registry.Bundle()));
    std::ofstream(bundle, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto address = registry.Address();
    auto out = RunPeer("connect " + cspconnectioninfo::FormatIPAddress(address.ip) + " " +
                       std::to_string(address.port) + " " + bundle);
    EXPECT_EQ(out["exit"], "0") << "failed: " << out["failed"];
    EXPECT_EQ(out["signature"], "ok");
    EXPECT_EQ(out["reply_length"], "ok");
    EXPECT_EQ(out["upper_case_nonce_unanswered"], "ok");
    EXPECT_EQ(out["done"], "ok");
    ASSERT_TRUE(registry.WaitForConnections(2));
    auto seen = registry.Connections();
    EXPECT_EQ(seen[0].refusal, "");
    EXPECT_EQ(seen[1].refusal, "framing");
  }
}

TEST(FakeRegistryPythonPeer, TheProgramPrintsWhatAClientNeeds) {
  TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
  auto out = RunPeer(std::string("spawn ") + QS_FAKE_REGISTRY_PROGRAM);
  EXPECT_EQ(out["exit"], "0") << "failed: " << out["failed"];
  EXPECT_EQ(out["printed_manifest"], "ok");
  EXPECT_EQ(out["printed_key_id"], "ok");
  EXPECT_EQ(out["signature"], "ok");
  EXPECT_EQ(out["program_exit"], "ok");
  EXPECT_EQ(out["done"], "ok");
}

// The program's fault changes on standard input, and the security node its
// --relay-node option names.
TEST_F(FakeRegistryTest, TheProgramTakesFaultChangesAndNamesTheRelayNode) {
  const std::string data = std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/";
  OwnDirectory own("fake_registry_program");
  const std::string dir = own.path;
  const std::string manifest(64, 'a');
  PeerProcess program({QS_FAKE_REGISTRY_PROGRAM, "--dir", dir, "--relay-node", "4433", manifest,
                       data + "ca.der", data + "leaf.der"});
  ASSERT_NE(program.pid(), 0);
  std::map<std::string, std::string> printed = program.ReadValuesUntil("ready", 10s);
  ASSERT_TRUE(printed.count("port") && printed.count("relay-endpoint")) << program.output();

  // The node's relay: 127.0.0.1:4433 over "wss", pinned to the leaf's key.
  std::ifstream in(printed["relay-endpoint"], std::ios::binary);
  const base::Bytes encoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cspconnectioninfo::FixedServiceEndpoint relay;
  ASSERT_FALSE(cspwire::UnmarshalExact(encoded, relay));
  EXPECT_EQ(relay.Host, "127.0.0.1");
  EXPECT_EQ(relay.Port, 4433u);
  EXPECT_EQ(relay.Carrier, cspconnectioninfo::kCarrierWSS);
  ASSERT_TRUE(relay.TLS.has_value());
  std::ifstream leaf(data + "leaf.der", std::ios::binary);
  const base::Bytes leafDER((std::istreambuf_iterator<char>(leaf)),
                            std::istreambuf_iterator<char>());
  auto pin = ASSERT_VALUE(cspconnectioninfo::CertificateSPKISHA256(leafDER));
  EXPECT_EQ(base::ToHex(relay.TLS->SPKISHA256.view()), base::ToHex(pin));

  // A fault for "challenge" alone comes into force once answered "ok", and
  // "fault none" clears it; a change it does not know is refused.
  cspcarrier::NetAddress at = registry.Address();
  at.port = std::uint16_t(std::stoi(printed["port"]));
  const auto request = ChallengeRequest(companion, rv2::kActionRegister);
  EXPECT_EQ(ASSERT_VALUE(Execute(request, nullptr, at)).Status, "ok");
  ASSERT_TRUE(program.WriteLine("fault unavailable operation challenge"));
  ASSERT_EQ(program.ReadLine(10s), "ok");
  EXPECT_EQ(ASSERT_VALUE(Execute(request, nullptr, at)).Status, "unavailable");
  EXPECT_EQ(ASSERT_VALUE(Execute(TimeRequest(), nullptr, at)).Status, "ok");
  ASSERT_TRUE(program.WriteLine("fault none"));
  ASSERT_EQ(program.ReadLine(10s), "ok");
  EXPECT_EQ(ASSERT_VALUE(Execute(request, nullptr, at)).Status, "ok");
  ASSERT_TRUE(program.WriteLine("fault no_such_fault"));
  EXPECT_EQ(program.ReadLine(10s), "error unknown fault");
  // A setting's name without its value is refused, after other settings too.
  for (const char* line :
       {"fault unavailable operation", "fault unavailable operation challenge times"}) {
    ASSERT_TRUE(program.WriteLine(line));
    EXPECT_EQ(program.ReadLine(10s), "error fault setting without a value") << line;
  }
  EXPECT_EQ(ASSERT_VALUE(Execute(request, nullptr, at)).Status, "ok");

  program.CloseInput();
  EXPECT_EQ(program.Wait(10s), 0) << program.output();
}

// With --keep the program keeps its registry in its --dir: a later run
// listens on the same port, writes the same embedded set and still knows the
// identities committed before; one that cannot keep its port makes a set one
// generation on.
TEST_F(FakeRegistryTest, TheProgramWithKeepServesAgainWhereItLeftOff) {
  OwnDirectory own("fake_registry_keep");
  ASSERT_FALSE(own.path.empty());
  const std::string dir = own.path;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Run {
    std::string port, trust, state;
    base::Bytes bundle;
  };
  // One run of the program; `body` talks to it at `at`.
  auto run = [&](const std::function<void(const cspcarrier::NetAddress& at)>& body) {
    PeerProcess program({QS_FAKE_REGISTRY_PROGRAM, "--dir", dir, "--keep"});
    std::map<std::string, std::string> printed = program.ReadValuesUntil("ready", 10s);
    Run out;
    EXPECT_TRUE(printed.count("port") && printed.count("embedded-trust")) << program.output();
    out.port = printed["port"];
    out.trust = read(printed["embedded-trust"]);
    out.state = read(dir + "kept-state");
    const std::string bundle = read(printed["bundle"]);
    out.bundle = base::Bytes(bundle.begin(), bundle.end());
    cspcarrier::NetAddress at = registry.Address();
    at.port = std::uint16_t(std::stoi(out.port));
    body(at);
    program.CloseInput();
    EXPECT_EQ(program.Wait(10s), 0) << program.output();
    return out;
  };
  auto challenge = [&](const cspidentity::Binding& who, std::string_view action,
                       const cspcarrier::NetAddress& at) {
    auto body = ASSERT_VALUE(Execute(ChallengeRequest(who, action), nullptr, at));
    rv2::IdentityChallenge c;
    EXPECT_FALSE(cspwire::UnmarshalExact(body.Result.view(), c));
    return c;
  };
  // Whether a lookup at `at` finds the companion.
  auto found = [&](const cspcarrier::NetAddress& at) {
    auto asking = challenge(agent, rv2::kActionLookup, at);
    auto lookup = Request(
        rv2::kOpLookup,
        ASSERT_VALUE(cspwire::Marshal(trust.SignLookupAs("agent", asking, agent, companion))));
    return ASSERT_VALUE(Execute(lookup, nullptr, at)).Status == "ok";
  };

  const Run first = run([&](const cspcarrier::NetAddress& at) {
    EXPECT_FALSE(found(at));
    auto registration = challenge(companion, rv2::kActionRegister, at);
    auto commit = Request(
        rv2::kOpCommit,
        ASSERT_VALUE(cspwire::Marshal(trust.SignClaimAs("companion", registration, companion))));
    EXPECT_EQ(ASSERT_VALUE(Execute(commit, nullptr, at)).Status, "ok");
  });
  EXPECT_NE(first.state.find("generation 0\n"), std::string::npos) << first.state;
  EXPECT_NE(read(dir + "kept-records").find("binding "), std::string::npos);

  const Run second = run([&](const cspcarrier::NetAddress& at) { EXPECT_TRUE(found(at)); });
  EXPECT_EQ(second.port, first.port);
  EXPECT_EQ(second.trust, first.trust);
  EXPECT_EQ(second.state, first.state);

  // Its port taken: another port, and a set one generation on.
  std::uint16_t taken = std::uint16_t(std::stoi(first.port));
  const int holder = ListenLoopback(false, taken);
  ASSERT_GE(holder, 0);
  const Run third = run([&](const cspcarrier::NetAddress& at) { EXPECT_TRUE(found(at)); });
  ::close(holder);
  EXPECT_NE(third.port, first.port);
  EXPECT_NE(third.trust, first.trust);
  EXPECT_NE(third.state.find("generation 1\n"), std::string::npos) << third.state;
  cspidentity::RegistryTrustBundle bundle;
  ASSERT_FALSE(cspwire::UnmarshalExact(third.bundle, bundle));
  EXPECT_EQ(bundle.Revision, 2u);

  // A kept set that would end within the hour: the same port, a set one
  // generation on.
  {
    std::ofstream state(dir + "kept-state", std::ios::trunc);
    state << "port " << third.port << "\nissued-ms " << NowMS() - 86400000 + 1800000
          << "\ngeneration 1\n";
  }
  const Run fourth = run([&](const cspcarrier::NetAddress& at) { EXPECT_TRUE(found(at)); });
  EXPECT_EQ(fourth.port, third.port);
  EXPECT_NE(fourth.trust, third.trust);
  EXPECT_NE(fourth.state.find("generation 2\n"), std::string::npos) << fourth.state;
  ASSERT_FALSE(cspwire::UnmarshalExact(fourth.bundle, bundle));
  EXPECT_EQ(bundle.Revision, 3u);
}

// curl, a client we did not write, against the program in its HTTPS mode: the
// private CA, the key pin and the POST of one framed request; and the fake's
// strict request checks turning away what our client never sends.
class FakeRegistryCurl : public FakeRegistryTest {
 protected:
  static std::string Data(const std::string& name) {
    return std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/" + name;
  }
  static std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }
};

TEST_F(FakeRegistryCurl, PostsAFramedRequestOverPinnedHTTPS) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
  OwnDirectory own("fake_registry_https");
  const std::string dir = own.path;
  PeerProcess program({QS_FAKE_REGISTRY_PROGRAM, "--dir", dir, "--https", Data("leaf.pem"),
                       Data("leaf-key.pem"), Data("ca.der")});
  ASSERT_NE(program.pid(), 0);
  std::map<std::string, std::string> printed = program.ReadValuesUntil("ready", 10s);
  ASSERT_TRUE(printed.count("port")) << program.output();
  EXPECT_EQ(printed["server-name"], "registry.test");

  auto request = ChallengeRequest(companion, rv2::kActionRegister);
  auto encoded = ASSERT_VALUE(rv2::EncodeRequest(request));
  base::Bytes framed = Frame(encoded);
  const std::string body = dir + "request.bin", answer = dir + "response.bin";
  std::ofstream(body, std::ios::binary)
      .write(reinterpret_cast<const char*>(framed.data()), std::streamsize(framed.size()));
  const std::string url = "https://registry.test:" + printed["port"] + "/registry/";
  const std::string common = "curl -sS --max-time 10 --cacert " + Data("ca.pem") +
                             " --pinnedpubkey 'sha256//" + printed["spki-sha256"] +
                             "' --resolve registry.test:" + printed["port"] + ":127.0.0.1 ";
  std::string got =
      Shell(common + "-H 'Content-Type: application/octet-stream' --data-binary @" + body + " -o " +
            answer + " -w '%{http_code} %{content_type} %{size_download}' " + url + " 2>&1");
  EXPECT_EQ(got, "200 application/octet-stream 8196");
  std::ifstream in(answer, std::ios::binary);
  Reply reply;
  reply.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ASSERT_EQ(reply.bytes.size(), 8196u);
  auto response = reply.Response();
  ASSERT_TRUE(response.has_value()) << response.error();
  // The program's keys are the fixture's (both made from the same names).
  auto verified =
      rv2::verifyResponseWithRequest(response->Body, response->Signature, registry.PreferredKeyID(),
                                     request, registry.PreferredPublicKey(), rv2::EncodeRequest);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->Status, "ok");

  // Requests our client never makes are turned away with 400.
  for (const std::string& extra :
       {std::string("--data-binary @" + body),  // curl's form type
        "-H 'Content-Type: application/octet-stream' -H 'Accept-Encoding: gzip' --data-binary @" +
            body,
        "-H 'Content-Type: application/octet-stream; x=1' --data-binary @" + body}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(Shell(common + extra + " -o /dev/null -w '%{http_code}' " + url + " 2>&1"), "400");
  }
  // A pin of another key: curl refuses the server before sending anything.
  std::string wrongPin = common;
  wrongPin.replace(wrongPin.find("sha256//") + 8, printed["spki-sha256"].size(),
                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_NE(Shell(wrongPin + "--data-binary @" + body + " -o /dev/null -w '%{http_code}' " + url +
                  " 2>/dev/null"),
            "200");
  program.Stop();
}

}  // namespace
}  // namespace testkit
