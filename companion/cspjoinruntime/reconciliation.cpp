#include "companion/cspjoinruntime/reconciliation.h"

#include <array>

#include "companion/cspjoinruntime/join.h"
#include "companion/cspjoinruntime/reconciliation_blob.h"
#include "companion/cspreconcile/reconcile.h"

namespace cspjoinruntime {

using base::Error;

namespace {

// The request can still get a response issued at `now`.
bool answerable(const cspreconcile::RequestBody& request, base::WallTime now) {
  auto ms = now.UnixMillis();
  if (!ms || *ms < 0) return false;
  const auto at = static_cast<std::uint64_t>(*ms);
  return request.DeadlineMS > at && request.DeadlineMS - at <= cspreconcile::kMaxWindowMS;
}

}  // namespace

void clearRuntimeCandidates(std::vector<cspreconcile::Candidate>& candidates) {
  using C = cspreconcile::Candidate;
  static constexpr std::array<base::NullableBytes C::*, 21> kFields{&C::EnrollmentID,
                                                                    &C::CredentialIdentifier,
                                                                    &C::LoginHandle,
                                                                    &C::OfferID,
                                                                    &C::EnrollmentTranscriptHash,
                                                                    &C::AttachmentID,
                                                                    &C::BootGeneration,
                                                                    &C::ServerSetupID,
                                                                    &C::ClientCommitNonce,
                                                                    &C::ConsentRecordHash,
                                                                    &C::EffectiveGrantDigest,
                                                                    &C::RegistrationRequestHash,
                                                                    &C::ResponseHash,
                                                                    &C::RegistrationRecordHash,
                                                                    &C::BindingRecordHash,
                                                                    &C::UploadHash,
                                                                    &C::PreparedRequestSHA256,
                                                                    &C::PreparedUploadSHA256,
                                                                    &C::EnrollmentContext,
                                                                    &C::PreparedBindingContext,
                                                                    &C::RouteSet};
  for (C& c : candidates) {
    for (auto field : kFields) {
      base::NullableBytes& b = c.*field;
      if (!b.IsNull()) base::Wipe(b.mutable_bytes());
      b = base::NullableBytes::Empty();
    }
  }
}

Error RunCompanionPreparedReconciliation(cspcarrier::Conn* conn,
                                         CompanionPreparedReconciliationConfig config) {
  cspjoinflow::CompanionReconciliationContext& ctx = config.Context;
  if (!conn || !ctx.Transport || ctx.T0.empty() || !config.Persistence || config.Agent.Validate() ||
      config.Companion.Validate() || config.CompanionPrivate.size() != 64 ||
      !config.RevokeAttachments)
    return ErrReconciliationConfiguration;
  if (!config.Now) config.Now = [] { return base::SystemWallClock().Now(); };
  base::ContinuousClock& clock =
      config.DeadlineClock ? *config.DeadlineClock : base::SystemContinuousClock();
  if (Error err = conn->SetDeadline(clock.Now() + NormalizedTimeout(config.Timeout))) return err;

  base::Bytes response;
  std::vector<cspreconcile::Candidate> candidates;
  base::SecretBytes request;
  // Every return from here, in this order: the response, the candidates and
  // the request wiped, the transport closed, the deadline removed.
  struct End {
    base::Bytes& response;
    std::vector<cspreconcile::Candidate>& candidates;
    base::SecretBytes& request;
    cspjoin::Transport& transport;
    cspcarrier::Conn* conn;
    ~End() {
      base::Wipe(response);
      clearRuntimeCandidates(candidates);
      request.Clear();
      transport.Close();
      (void)conn->SetDeadline(std::nullopt);
    }
  } end{response, candidates, request, *ctx.Transport, conn};

  cspjoin::Transport* transport = ctx.Transport.get();
  const std::array<std::uint8_t, 32> zero{};
  auto blob = readReconciliationBlob(conn, transport, ctx.T0, kBlobRequest, zero, kMaxRequestBlob);
  if (!blob) return blob.error();
  request = std::move(*blob);

  auto verified = cspreconcile::VerifyRequest(
      request.view(), config.Now(), config.Agent.IdentityKey, ctx.TranscriptHash,
      config.Agent.Fingerprint, config.Companion.Fingerprint);
  if (!verified) return verified.error();
  // A request whose deadline the response cannot meet is refused before
  // anything more is read, let alone committed.
  if (!answerable(verified->body, config.Now())) return cspsupervisor::ErrReconcileResponse;

  for (std::size_t i = 0; i < verified->body.Candidates.size(); ++i) {
    auto evidence = readReconciliationBlob(conn, transport, ctx.T0, kBlobEvidence, verified->digest,
                                           kMaxEvidenceBlob);
    if (!evidence) return evidence.error();
    auto candidate = cspreconcile::VerifyCandidateEvidence(evidence->view(),
                                                           config.Agent.IdentityKey, *verified);
    evidence->Clear();
    if (!candidate) return candidate.error();
    candidates.push_back(std::move(*candidate));
  }
  if (cspreconcile::ValidateCandidateBatch(candidates, verified->body)) return ErrEvidenceBatch;

  const base::WallTime commitAt = config.Now();
  if (!answerable(verified->body, commitAt)) return cspsupervisor::ErrReconcileResponse;
  auto reconciled = config.Persistence->ReconcilePreparedEnrollments(
      candidates, config.CompanionPrivate.view(), verified->body, verified->digest, config.Agent,
      config.Companion, commitAt);
  if (!reconciled) return reconciled.error();
  response = std::move(reconciled->Response);
  // The outcome and the clean-up intent are durable from here.
  if (config.RevokeAttachments(reconciled->Cleanup.Attachments)) return ErrCleanupPending;
  if (config.Persistence->CompletePreparedReconciliationCleanup(reconciled->Cleanup.IntentID,
                                                                config.Now()))
    return ErrCleanupCompletionUnknown;
  return writeReconciliationBlob(conn, transport, ctx.T0, kBlobResponse, verified->digest, response,
                                 kMaxResponseBlob);
}

}  // namespace cspjoinruntime
