// max_len=34740 (wire_fuzz.options): one selector byte and the largest
// request ParseRequest admits (34739 bytes).
//
// Registry requests and answers from arbitrary bytes. The first byte picks
// the reader: 0 ParseRequest and the payload table; otherwise the second byte
// picks one of the fixture's requests, one of every operation, and the rest
// is an answer to it: 1 a signed answer (the signature is the last 64 bytes),
// 2 a response body checked against the request, 3 a response body the
// target signs with the registry key, so that every body reaches the
// signature and the verdict is the body rules'. Properties:
//   - a signed answer is accepted exactly when its body is within the
//     operation's bound, decodes exactly, passes the body check against the
//     request and names the expected key; never under a foreign key id or
//     another registry's key;
//   - an accepted body answers its request: same operation and audience, the
//     request's digest, "ok" exactly with a result, the result within the
//     operation's limit, its validity inside the request's (or the time
//     reference bound for a time request), and for a Mobile route "ok" a route
//     that passes the Mobile route result check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hash.h"
#include "companion/cspregistryv2/cspregistryv2.h"
#include "companion/cspregistryv2/mobile_route_metadata.h"
#include "companion/cspregistryv2/target_route.h"
#include "companion/cspregistryv2/time_reference_wire.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using fuzzsupport::Require;
using namespace cspregistryv2;

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::string_view kAudience = "registry.test";

constexpr std::string_view kOperations[] = {kOpChallenge,
                                            kOpCommit,
                                            kOpLookup,
                                            kOpJoinLookup,
                                            kOpTimeReference,
                                            kOpMediaTransport,
                                            kOpRendezvousTicket,
                                            kOpSecurityNodeTrust,
                                            kOpRelayRecommendation,
                                            kOpTargetRoutePublish,
                                            kOpTargetRouteLookup,
                                            kOpMobileRendezvousTicket,
                                            kOpMobileTargetRoutePublish,
                                            kOpMobileTargetRouteLookup,
                                            kOpPostJoinRendezvousTicket};
constexpr std::size_t kTimeIndex = 4;

bool IsMobileRoute(std::string_view operation) {
  return operation == kOpMobileTargetRoutePublish || operation == kOpMobileTargetRouteLookup;
}

struct Fixture {
  testkit::TrustFactory trust;
  std::vector<ServiceRequest> requests;
  base::Bytes keyID, foreignKeyID;
  cspidentity::Binding phone;

  Fixture() {
    keyID = trust.RegistryKeyID("registry-a", kAudience);
    foreignKeyID = trust.RegistryKeyID("registry-b", kAudience);
    auto companion = trust.Identity("companion", "companion", "test.realm", 123456789,
                                    "Workstation", 1, kT0 - 3600000);
    phone = trust.Identity("phone", "mobile", "test.realm", 555000111, "Field Phone", 1,
                           kT0 - 86400000);
    auto challenge = trust.RegistryChallenge(kAudience, companion, kActionRegister, kT0 + 300000);
    auto claim = SignClaim(trust.Key("companion").privateKey.view(), challenge, companion).value();
    // The body check reads only the request's shape, so most payloads are
    // placeholders; the commit request carries a real claim.
    for (std::string_view operation : kOperations) {
      base::Bytes payload =
          operation == kOpCommit
              ? cspwire::Marshal(claim).value()
              : base::ToBytes(std::string("payload of ") + std::string(operation));
      auto request = trust.RegistryRequest(operation, kAudience, payload, kT0 + 1000);
      if (operation == kOpTimeReference) {
        TimeReferenceRequest time{std::string(kTimeReferenceDomain), request.RequestID};
        request.Payload = base::NullableBytes(cspwire::Marshal(time).value());
        request.IssuedAtMS = kTimeRequestIssuedAtMS;
        request.ExpiresAtMS = kTimeRequestExpiresAtMS;
      }
      Require(EncodeRequest(request).has_value(), "fixture request refused");
      requests.push_back(std::move(request));
    }
  }

  // A phone's route as a Mobile route answer carries it, padded with a
  // release statement of `releaseBytes` and a node statement of `statementBytes`.
  base::Bytes MobileRoute(std::size_t releaseBytes, std::size_t statementBytes) {
    base::Bytes release(releaseBytes, 0x6D);
    auto proposal = trust.MobileProposal(kAudience, phone, release);
    TargetRoute route;
    route.Domain = std::string(kTargetRouteDomain);
    route.Target = proposal.Target;
    route.Channel = proposal.Channel;
    route.SecurityRelay = proposal.SecurityRelay;
    route.MediaRelay.Status = "unavailable";
    route.Revision = proposal.ExpectedRouteRevision + 1;
    route.PreparedAtMS = kT0;
    if (statementBytes > 0) route.SecurityNodeStatement = base::Bytes(statementBytes, 0x53);
    route.MobileAdmission = MobileRouteMetadata{proposal.Encode().value(), release};
    return cspwire::Marshal(route).value();
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// The Part's rules for a body that answers `request`, written out again.
void RequireAnswers(const ServiceRequest& request, const ServiceResponseBody& body) {
  const RequestLimits limits = LimitsFor(request.Operation);
  auto digest = base::crypto::Sha256(EncodeRequest(request).value());
  Require(body.Operation == request.Operation && body.Audience == request.Audience,
          "answer to another operation or audience");
  Require(std::ranges::equal(body.RequestSHA256.view(), digest), "answer to another request");
  Require(body.RegistryKeyID.size() == 32, "answer without a key id");
  Require((body.Status == kStatusOK && !body.Result.empty()) ||
              (body.Status == kStatusUnavailable && body.Result.empty()),
          "status and result do not fit together");
  Require(body.Result.size() <= limits.result, "result over the operation's limit");
  Require(body.IssuedAtMS < body.ExpiresAtMS &&
              body.ExpiresAtMS - body.IssuedAtMS <= kMaxRequestLifetimeMS,
          "answer validity outside its bounds");
  if (request.Operation == kOpTimeReference) {
    Require(!validateTimeReferenceResponse(request, body), "time answer fails its own check");
  } else {
    Require(request.IssuedAtMS <= body.IssuedAtMS && body.ExpiresAtMS <= request.ExpiresAtMS,
            "answer valid outside the request's window");
  }
  if (IsMobileRoute(request.Operation) && body.Status == kStatusOK)
    Require(validMobileRouteResult(body.Result, request.Audience), "Mobile route result unchecked");
}

void Signed(const ServiceRequest& request, base::ByteView body, base::ByteView signature) {
  Fixture& f = TheFixture();
  auto verified = verifyResponseWithRequest(body, signature, f.keyID, request,
                                            f.trust.PublicKey("registry-a"), EncodeRequest);
  if (!verified) return;
  RequireAnswers(request, *verified);
}

void SignedHere(const ServiceRequest& request, base::ByteView body) {
  Fixture& f = TheFixture();
  auto signature = cspwire::signLabelled(f.trust.Key("registry-a").privateKey.view(),
                                         kResponseSigningLabel, body);
  Require(signature.has_value(), "registry key cannot sign");
  auto verified = verifyResponseWithRequest(body, *signature, f.keyID, request,
                                            f.trust.PublicKey("registry-a"), EncodeRequest);
  ServiceResponseBody decoded;
  const bool rules = !body.empty() && body.size() <= LimitsFor(request.Operation).responseBody &&
                     !cspwire::UnmarshalExact(body, decoded) && !decoded.Validate(request) &&
                     std::ranges::equal(decoded.RegistryKeyID.view(), f.keyID);
  Require(verified.has_value() == rules, "signed answer verdict differs from the body rules");
  if (!verified) return;
  RequireAnswers(request, *verified);
  Require(!verifyResponseWithRequest(body, *signature, f.foreignKeyID, request,
                                     f.trust.PublicKey("registry-a"), EncodeRequest),
          "answer accepted for a foreign key id");
  auto other = verifyResponseWithRequest(body, *signature, f.keyID, request,
                                         f.trust.PublicKey("registry-b"), EncodeRequest);
  Require(!other && base::Is(other.error(), ErrResponseSignature),
          "answer accepted under another registry's key");
}

// The selector, the request's index and the answer.
base::Bytes Seed(std::uint8_t mode, std::size_t index, base::ByteView answer) {
  base::Bytes out{mode, static_cast<std::uint8_t>(index)};
  out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

// The result of `filler` bytes that makes the body exactly `target` bytes, or
// the longest below it.
ServiceResponseBody AtBound(Fixture& f, const ServiceRequest& request, std::size_t target) {
  for (std::size_t n = target; n > 0; --n) {
    auto body = f.trust.RegistryAnswer("registry-a", request, base::Bytes(n, 0x52));
    if (cspwire::Marshal(body).value().size() <= target) return body;
  }
  return f.trust.RegistryAnswer("registry-a", request, {});
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  Fixture& f = TheFixture();
  seeds.Add("commit-request", 0, EncodeRequest(f.requests[1]).value());
  seeds.Add("time-request", 0, EncodeRequest(f.requests[kTimeIndex]).value());
  for (std::size_t i = 0; i < f.requests.size(); ++i) {
    const ServiceRequest& request = f.requests[i];
    const std::string name(request.Operation);
    base::Bytes result = base::ToBytes("result of " + name);
    if (IsMobileRoute(request.Operation)) result = f.MobileRoute(64, 0);
    auto ok = f.trust.RegistryAnswer("registry-a", request, result);
    if (i == kTimeIndex) {
      ok.IssuedAtMS = kT0;
      ok.ExpiresAtMS = kT0 + kMaxRequestLifetimeMS;
      ok.Result = cspwire::Marshal(TimeReferenceResult{std::string(kTimeReferenceDomain),
                                                       request.RequestID, kT0})
                      .value();
    }
    auto unavailable = f.trust.RegistryAnswer("registry-a", request, {});
    auto signedOk = f.trust.SignRegistryAnswer("registry-a", ok);
    seeds.Add(name + "-ok-signed", Seed(1, i, base::Concat({signedOk.Body, signedOk.Signature})));
    seeds.Add(name + "-ok-body", Seed(2, i, signedOk.Body));
    seeds.Add(name + "-ok", Seed(3, i, signedOk.Body));
    seeds.Add(name + "-unavailable", Seed(3, i, cspwire::Marshal(unavailable).value()));
  }
  // At the bounds: a body of the default operations' 6144 bytes; a Mobile
  // route answer's largest valid route, and results at and one past the
  // Mobile result limit.
  const std::size_t commit = 1, mobileLookup = 13;
  seeds.Add("commit-body-bound",
            Seed(3, commit,
                 cspwire::Marshal(AtBound(f, f.requests[commit], LimitsFor(kOpCommit).responseBody))
                     .value()));
  const ServiceRequest& lookup = f.requests[mobileLookup];
  seeds.Add(
      "mobile-lookup-largest-route",
      Seed(3, mobileLookup,
           cspwire::Marshal(f.trust.RegistryAnswer("registry-a", lookup, f.MobileRoute(8192, 4096)))
               .value()));
  for (std::size_t size : {kMaxMobileRouteResultBytes, kMaxMobileRouteResultBytes + 1})
    seeds.Add(
        "mobile-lookup-result-" + std::to_string(size),
        Seed(3, mobileLookup,
             cspwire::Marshal(f.trust.RegistryAnswer("registry-a", lookup, base::Bytes(size, 0xA0)))
                 .value()));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = TheFixture();
  fuzzsupport::Input in(data, size);
  const std::uint8_t mode = in.Byte() % 4;
  if (mode == 0) {
    auto request = ParseRequest(in.Rest());
    if (!request) return 0;
    (void)ValidateOperationPayload(*request);
    (void)request->ValidateReceipt(kT0);
    return 0;
  }
  const ServiceRequest& request = f.requests[in.Byte() % f.requests.size()];
  const base::ByteView answer = in.Rest();
  switch (mode) {
    case 1:
      if (answer.size() >= 64) Signed(request, answer.first(answer.size() - 64), answer.last(64));
      break;
    case 2: {
      ServiceResponseBody body;
      if (cspwire::UnmarshalExact(answer, body) || body.Validate(request)) return 0;
      RequireAnswers(request, body);
      break;
    }
    case 3:
      SignedHere(request, answer);
      break;
  }
  return 0;
}
