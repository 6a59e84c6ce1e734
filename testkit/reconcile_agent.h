// The agent's side of a prepared reconciliation, for tests of the companion's:
// after a reconciliation join (a JoinAgent that ran RunToReadyAck), signs the
// request and one evidence message per candidate with the agent's key, sends
// them as reconciliation blobs over the join transport, and reads and
// verifies the companion's signed response.
//
// ProductEnrolmentCandidate is the candidate an agent keeps of a post-join
// enrolment it made (an EnrollAgent that read the receipt), rebuilt from what
// the companion sent it: the consent and the signed route set.
//
// Header-only like vault_enrollment.h: its users link cspjoinruntime,
// cspreconcile and csppostjoin. Not thread-safe: one test task drives it.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/io.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinruntime/reconciliation_blob.h"
#include "companion/csppostjoin/context.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspwire/envelope.h"
#include "testkit/enroll_agent.h"
#include "testkit/join_agent.h"

namespace testkit {

class ReconcileAgent {
 public:
  // `agentPrivateKey`: the 64-byte key the request and evidence are signed
  // with. `join` must outlive this agent.
  ReconcileAgent(JoinAgent& join, base::ByteView agentPrivateKey)
      : join_(join), key_(agentPrivateKey) {}

  // The signed {1 Body, 2 Signature} of any body record (plain Ed25519 over
  // the encoded body).
  template <typename T>
  base::Result<base::Bytes> Sign(const T& body) const {
    auto encoded = cspwire::Marshal(body);
    if (!encoded) return base::Fail(encoded.error());
    auto signature = base::crypto::Ed25519Sign(key_.view(), *encoded);
    if (!signature) return base::Fail(signature.error());
    return cspwire::Marshal(cspwire::Envelope{*encoded, base::ByteView(*signature)});
  }

  // The request signed; its SHA-256 is kept for the evidence and response.
  base::Result<base::Bytes> Request(const cspreconcile::RequestBody& body) {
    auto signedRequest = Sign(body);
    if (signedRequest) requestSHA256_ = base::crypto::Sha256(*signedRequest);
    return signedRequest;
  }
  // The evidence of `candidate`, bound to the last request.
  base::Result<base::Bytes> Evidence(const cspreconcile::Candidate& candidate) const {
    auto encoded = cspwire::Marshal(candidate);
    if (!encoded) return base::Fail(encoded.error());
    cspreconcile::CandidateEvidenceBody body{
        std::string(cspreconcile::kEvidenceDomain), 1, std::string(cspreconcile::kEvidenceKind),
        base::NullableBytes(base::ByteView(requestSHA256_)), base::NullableBytes(*encoded)};
    return Sign(body);
  }

  // Sends one blob of `kind` bound to the last request (a request binds itself).
  base::Error SendBlob(base::Writer& out, std::string_view kind, base::ByteView blob,
                       std::size_t largestTotal) {
    const std::array<std::uint8_t, 32> zero{};
    return cspjoinruntime::writeReconciliationBlob(&out, join_.Transport(), join_.T0(), kind,
                                                   kind == cspjoinruntime::kBlobRequest
                                                       ? base::ByteView(zero)
                                                       : base::ByteView(requestSHA256_),
                                                   blob, largestTotal);
  }

  // The request for `body` and the evidence of each candidate, in order.
  base::Error Send(base::Writer& out, const cspreconcile::RequestBody& body,
                   const std::vector<cspreconcile::Candidate>& candidates) {
    auto request = Request(body);
    if (!request) return request.error();
    if (base::Error err =
            SendBlob(out, cspjoinruntime::kBlobRequest, *request, cspjoinruntime::kMaxRequestBlob))
      return err;
    for (const auto& c : candidates) {
      auto evidence = Evidence(c);
      if (!evidence) return evidence.error();
      if (base::Error err = SendBlob(out, cspjoinruntime::kBlobEvidence, *evidence,
                                     cspjoinruntime::kMaxEvidenceBlob))
        return err;
    }
    return base::Error();
  }

  // Reads the response, checks the companion's signature with
  // `companionKey` and that it answers the last request.
  base::Result<cspreconcile::ResponseBody> ReadResponse(base::Reader& in,
                                                        base::ByteView companionKey) {
    auto blob = cspjoinruntime::readReconciliationBlob(
        &in, join_.Transport(), join_.T0(), cspjoinruntime::kBlobResponse, requestSHA256_,
        cspjoinruntime::kMaxResponseBlob);
    if (!blob) return base::Fail(blob.error());
    cspwire::Envelope wrapper;
    if (base::Error err = cspwire::UnmarshalExact(blob->view(), wrapper)) return base::Fail(err);
    if (!base::crypto::Ed25519Verify(companionKey, wrapper.Body, wrapper.Signature))
      return base::Fail("prepared reconciliation response signature rejected");
    cspreconcile::ResponseBody body;
    if (base::Error err = cspwire::UnmarshalExact(wrapper.Body, body)) return base::Fail(err);
    if (base::ToBytes(body.RequestSHA256) != base::ToBytes(base::ByteView(requestSHA256_)))
      return base::Fail("prepared reconciliation response names another request");
    return body;
  }

  const std::array<std::uint8_t, 32>& RequestSHA256() const { return requestSHA256_; }

 private:
  JoinAgent& join_;
  base::SecretBytes key_;
  std::array<std::uint8_t, 32> requestSHA256_{};
};

// The candidate of the post-join enrolment `enroll` ran between `agent` and
// `companion`: its consent's and upload's values, and the two contexts the
// route set's primary capability names, rebuilt from the capability and the
// consent and checked against the digests it carries. Errors: the route
// set's, the contexts' encoders'; "enrolment contexts do not match the route
// set" when a rebuilt context is not the one the companion signed.
inline base::Result<cspreconcile::Candidate> ProductEnrolmentCandidate(
    const EnrollAgent& enroll, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  const cspenroll::EnrollmentConsent& c = enroll.consent();
  const cspenroll::RegistrationUpload& u = enroll.upload();
  auto routes = csppostjoin::verifyRouteSet(c.RouteSet.view(), companion.IdentityKey.view());
  if (!routes) return base::Fail(routes.error());
  auto primary = routes->primary().body();
  if (!primary) return base::Fail(primary.error());

  csppostjoin::EnrollmentContext ec;
  ec.Domain = std::string(csppostjoin::kEnrollmentContextDomain);
  ec.ParentConnectionInfoID = primary->ParentConnectionInfoID;
  ec.ParentEnvelopeSHA256 = primary->ParentEnvelopeSHA256;
  ec.JoinTranscriptSHA256 = primary->JoinTranscriptSHA256;
  ec.EnrollmentID = c.EnrollmentID;
  ec.AttachmentID = primary->AttachmentID;
  ec.AgentBindingSHA256 = primary->AgentBindingSHA256;
  ec.CompanionBindingSHA256 = primary->CompanionBindingSHA256;
  ec.ConsentRecordSHA256 = c.ConsentRecordHash;
  ec.EffectiveGrantSHA256 = c.EffectiveGrantDigest;

  csppostjoin::PreparedBindingContext p;
  p.Domain = std::string(csppostjoin::kPreparedBindingContextDomain);
  p.BindingDomain = std::string(csppostjoin::kOpaqueBindingDomain);
  p.OpaqueProfile = std::string(csppostjoin::kOpaqueProfile);
  p.OpaqueSuite = std::string(csppostjoin::kOpaqueSuite);
  p.EnrollmentID = c.EnrollmentID;
  p.OfferID = c.OfferID;
  p.Realm = agent.Realm.text();
  p.AgentPublicID = agent.PublicID.value();
  p.CompanionPublicID = companion.PublicID.value();
  p.AgentDisplayName = agent.DisplayName;
  p.CompanionDisplayName = companion.DisplayName;
  p.AgentFingerprint = agent.Fingerprint;
  p.CompanionFingerprint = companion.Fingerprint;
  p.CredentialGeneration = c.CredentialGeneration;
  p.CredentialIdentifier = c.CredentialIdentifier;
  p.ClientIdentity = c.ClientIdentity;
  p.ServerIdentity = c.ServerIdentity;
  p.OpaqueContext = c.Context;
  p.EnrollmentTranscript = c.TranscriptHash;
  p.EnrollmentBootGeneration = c.BootGeneration;
  p.ConsentRecordSHA256 = c.ConsentRecordHash;
  p.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
  p.LoginHandle = c.LoginHandle;
  p.ServerSetupGeneration = c.ServerSetupGeneration;
  p.ServerSetupID = c.ServerSetupID;

  auto enrollment = csppostjoin::EncodeEnrollmentContext(ec);
  if (!enrollment) return base::Fail(enrollment.error());
  auto binding = csppostjoin::EncodePreparedBindingContext(p);
  if (!binding) return base::Fail(binding.error());
  auto enrollmentDigest = csppostjoin::EnrollmentContextDigest(ec);
  auto bindingDigest = csppostjoin::PreparedBindingContextDigest(p);
  if (!enrollmentDigest || !bindingDigest ||
      base::ToBytes(base::ByteView(*enrollmentDigest)) !=
          base::ToBytes(primary->EnrollmentContextSHA256) ||
      base::ToBytes(base::ByteView(*bindingDigest)) !=
          base::ToBytes(primary->PreparedBindingContextSHA256))
    return base::Fail("enrolment contexts do not match the route set");

  auto request = cspwire::Marshal(enroll.request());
  auto upload = cspwire::Marshal(u);
  if (!request) return base::Fail(request.error());
  if (!upload) return base::Fail(upload.error());
  cspreconcile::Candidate out;
  out.EnrollmentID = c.EnrollmentID;
  out.CredentialGeneration = c.CredentialGeneration;
  out.CredentialIdentifier = c.CredentialIdentifier;
  out.LoginHandle = c.LoginHandle;
  out.OfferID = c.OfferID;
  out.EnrollmentTranscriptHash = c.TranscriptHash;
  out.AttachmentID = primary->AttachmentID;
  out.BootGeneration = c.BootGeneration;
  out.ServerSetupGeneration = c.ServerSetupGeneration;
  out.ServerSetupID = c.ServerSetupID;
  out.ClientCommitNonce = u.ClientCommitNonce;
  out.ConsentRecordHash = c.ConsentRecordHash;
  out.EffectiveGrantDigest = c.EffectiveGrantDigest;
  out.RegistrationRequestHash = u.RequestHash;
  out.ResponseHash = u.ResponseHash;
  out.RegistrationRecordHash = u.RegistrationRecordHash;
  out.BindingRecordHash = u.BindingRecordHash;
  out.UploadHash = base::NullableBytes(base::ByteView(base::crypto::Sha256(*upload)));
  out.PreparedRequestSHA256 = base::NullableBytes(base::ByteView(base::crypto::Sha256(*request)));
  out.PreparedUploadSHA256 = base::NullableBytes(base::ByteView(base::crypto::Sha256(*upload)));
  out.EnrollmentContext = base::NullableBytes(*enrollment);
  out.PreparedBindingContext = base::NullableBytes(*binding);
  out.RouteSet = c.RouteSet;
  return out;
}

}  // namespace testkit
