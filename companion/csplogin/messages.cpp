#include "companion/csplogin/messages.h"

#include <initializer_list>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/csplogin/login.h"
#include "companion/csppostjoin/adoption.h"
#include "companion/csppostjoin/conventions.h"

namespace csplogin {
namespace {

using base::ByteView;
using base::NullableBytes;

const base::Error ErrPoPInputs = base::Error::Fixed("bounded login PoP inputs required");
const base::Error ErrBindRejected = base::Error::Fixed("login PoP bind rejected");
const base::Error ErrBindSignature = base::Error::Fixed("login PoP signature rejected");
const base::Error ErrConfirmationInputs =
    base::Error::Fixed("64-byte login confirmation inputs required");
const base::Error ErrFinishedRejected = base::Error::Fixed("agent login finished rejected");
const base::Error ErrAckRejected = base::Error::Fixed("agent login ack rejected");
const base::Error ErrReconciliationBody =
    base::Error::Fixed("companion reconciliation body rejected");
const base::Error ErrCommittedIncomplete =
    base::Error::Fixed("committed reconciliation incomplete");
const base::Error ErrNeutralCarriesRecovery =
    base::Error::Fixed("neutral reconciliation carries recovery data");
const base::Error ErrStatus2Incomplete =
    base::Error::Fixed("status-2 reconciliation extension incomplete");
const base::Error ErrNonStatus2CarriesRetry =
    base::Error::Fixed("non-status-2 reconciliation carries retry data");
const base::Error ErrStatus2Required =
    base::Error::Fixed("status-2 reconciliation extension required");
const base::Error ErrReconciliationEncoding =
    base::Error::Fixed("reconciliation encoding rejected");
const base::Error ErrDirectStatus2Encoding =
    base::Error::Fixed("direct status-2 reconciliation encoding rejected");
const base::Error ErrStatus2Encoding =
    base::Error::Fixed("status-2 reconciliation encoding rejected");
const base::Error ErrWrapperEncoding =
    base::Error::Fixed("reconciliation wrapper encoding rejected");
const base::Error ErrReadyBinding = base::Error::Fixed("ready grant binding required");
const base::Error ErrCommittedBinding = base::Error::Fixed("committed channel binding rejected");
const base::Error ErrCommittedEncoding = base::Error::Fixed("committed body encoding rejected");
// Controller side.
const base::Error ErrReconciliationRejected =
    base::Error::Fixed("companion reconciliation rejected");
const base::Error ErrReadyRejected = base::Error::Fixed("companion login ready rejected");
const base::Error ErrCommittedRejected = base::Error::Fixed("companion login committed rejected");

constexpr std::size_t kMaxReconciliationBody = 6144;
constexpr std::size_t kMaxStatus2Body = 9216;
constexpr std::size_t kMaxStatus2Wrapped = 10240;
constexpr std::size_t kMaxCommittedBody = 2048;

bool SameBytes(ByteView a, ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }

// A 64-byte MAC or digest that is wiped when it goes out of scope.
struct Mac64 {
  base::crypto::Digest64 value{};
  ~Mac64() { base::Wipe(value); }
  ByteView view() const { return value; }
};

// HMAC-SHA512(key, label ‖ transcript hash ‖ SHA-512(parts...)).
base::Error ConfirmationMAC(ByteView key, std::string_view label, ByteView transcriptHash,
                            std::initializer_list<ByteView> parts, Mac64& out) {
  if (key.size() != 64 || transcriptHash.size() != 64) return ErrConfirmationInputs;
  Mac64 digest;
  digest.value = base::crypto::Sha512(parts);
  out.value = base::crypto::HmacSha512(key, {base::AsBytes(label), transcriptHash, digest.view()});
  return base::Error();
}

template <typename M>
void FillCommon(M& m, std::string_view kind, ByteView transcriptHash) {
  m.Version = 1;
  m.Profile = std::string(kLoginProfile);
  m.Suite = std::string(kLoginSuite);
  m.Kind = std::string(kind);
  m.TranscriptHash = NullableBytes(transcriptHash);
}

template <typename M>
bool CommonValid(const M& m, std::string_view kind, ByteView expectedHash) {
  return m.Version == 1 && m.Profile == kLoginProfile && m.Suite == kLoginSuite && m.Kind == kind &&
         m.TranscriptHash.size() == 64 && SameBytes(m.TranscriptHash, expectedHash);
}

// Empty inputs are written as absent.
NullableBytes Optional(ByteView v) { return v.empty() ? NullableBytes() : NullableBytes(v); }

bool Absent32(const NullableBytes& b) { return b.empty() || b.size() == 32; }

std::string_view BindKind(Role role) {
  return role == kRoleController ? kKindAgentBind : kKindCompanionBind;
}
std::string_view PoPLabel(Role role) {
  return role == kRoleController ? kPoPControllerLabel : kPoPTargetLabel;
}
bool ValidRole(Role role) { return role == kRoleController || role == kRoleTarget; }

base::Result<base::Bytes> EncodeMACMessage(std::string_view kind, ByteView transcriptHash,
                                           const Mac64& mac) {
  FinishedMessage m;
  FillCommon(m, kind, transcriptHash);
  m.MAC = NullableBytes(mac.view());
  return cspwire::Marshal(m);
}

base::Error VerifyMACMessage(std::string_view kind, ByteView message, ByteView transcriptHash,
                             const Mac64& expected, const base::Error& rejected) {
  FinishedMessage m;
  if (cspwire::UnmarshalExact(message, m) || !CommonValid(m, kind, transcriptHash) ||
      m.MAC.size() != 64 || !SameBytes(m.MAC, expected.view()))
    return rejected;
  return base::Error();
}

base::Result<base::Bytes> EncodeAndWrap(const ReconciliationBody& body, ByteView key,
                                        ByteView transcriptHash, ByteView ba, ByteView bc,
                                        ByteView fa, std::size_t maxBody, std::size_t maxWrapped,
                                        const base::Error& sizeError) {
  if (base::Error err = body.Validate(transcriptHash)) return base::Fail(err);
  auto encoded = cspwire::Marshal(body);
  if (!encoded || encoded->empty() || encoded->size() > maxBody) return base::Fail(sizeError);
  Mac64 mac;
  if (base::Error err =
          ConfirmationMAC(key, kReconciliationLabel, transcriptHash, {ba, bc, fa, *encoded}, mac))
    return base::Fail(err);
  auto wrapped =
      cspwire::Marshal(AuthenticatedBody{std::move(*encoded), NullableBytes(mac.view())});
  if (!wrapped || wrapped->empty() || wrapped->size() > maxWrapped) {
    if (wrapped) base::Wipe(*wrapped);
    return base::Fail(ErrWrapperEncoding);
  }
  return wrapped;
}

ReconciliationBody NewReconciliation(ByteView transcriptHash, std::uint64_t status) {
  ReconciliationBody body;
  FillCommon(body, kKindReconciliation, transcriptHash);
  body.Status = status;
  return body;
}

bool CommittedFieldsValid(const CommittedChannel& c, ByteView target, ByteView targetDigest) {
  bool application = (target.empty() && targetDigest.empty()) ||
                     (!target.empty() && target.size() <= kMaxApplicationAdoptionTarget &&
                      targetDigest.size() == 32);
  return c.attachmentID.size() == 32 && c.channelSlotID.size() == 32 &&
         c.consentRecordHash.size() == 32 && c.effectiveGrantDigest.size() == 32 &&
         c.channelGeneration >= 1 && c.channelGeneration <= kMaxGeneration && application;
}

base::Result<base::Bytes> EncodeCommitted(ByteView key, ByteView transcriptHash, ByteView ba,
                                          ByteView bc, ByteView fa, ByteView r, ByteView y,
                                          ByteView ka, const CommittedChannel& channel,
                                          ByteView target, ByteView targetDigest) {
  if (!CommittedFieldsValid(channel, target, targetDigest)) return base::Fail(ErrCommittedBinding);
  CommittedBody body;
  FillCommon(body, kKindCommitted, transcriptHash);
  body.AttachmentID = NullableBytes(channel.attachmentID);
  body.ChannelSlotID = NullableBytes(channel.channelSlotID);
  body.ChannelGeneration = channel.channelGeneration;
  body.ConsentRecordHash = NullableBytes(channel.consentRecordHash);
  body.EffectiveGrantDigest = NullableBytes(channel.effectiveGrantDigest);
  body.ApplicationAdoptionTarget = Optional(target);
  body.ApplicationAdoptionTargetSHA256 = Optional(targetDigest);
  auto encoded = cspwire::Marshal(body);
  if (!encoded || encoded->empty() || encoded->size() > kMaxCommittedBody)
    return base::Fail(ErrCommittedEncoding);
  Mac64 mac;
  if (base::Error err = ConfirmationMAC(key, kCompanionCommittedLabel, transcriptHash,
                                        {ba, bc, fa, r, y, ka, *encoded}, mac))
    return base::Fail(err);
  return cspwire::Marshal(AuthenticatedBody{std::move(*encoded), NullableBytes(mac.view())});
}

}  // namespace

// ---- Binds ------------------------------------------------------------------------

base::Result<base::Bytes> EncodeBind(Role role, ByteView transcriptHash, ByteView privateKey) {
  if (!ValidRole(role) || transcriptHash.size() != 64 || privateKey.size() != 64)
    return base::Fail(ErrPoPInputs);
  auto signature = base::crypto::Ed25519Sign(
      privateKey, base::Concat({base::AsBytes(PoPLabel(role)), transcriptHash}));
  if (!signature) return base::Fail(signature.error());
  BindMessage m;
  FillCommon(m, BindKind(role), transcriptHash);
  m.Signature = NullableBytes(ByteView(*signature));
  return cspwire::Marshal(m);
}

base::Error VerifyBind(Role role, ByteView message, ByteView transcriptHash, ByteView publicKey) {
  if (!ValidRole(role) || transcriptHash.size() != 64 || publicKey.size() != 32)
    return ErrPoPInputs;
  BindMessage m;
  if (cspwire::UnmarshalExact(message, m) || !CommonValid(m, BindKind(role), transcriptHash) ||
      m.Signature.size() != 64)
    return ErrBindRejected;
  if (!base::crypto::Ed25519Verify(
          publicKey, base::Concat({base::AsBytes(PoPLabel(role)), transcriptHash}), m.Signature))
    return ErrBindSignature;
  return base::Error();
}

// ---- Reconciliation rules -----------------------------------------------------------

base::Error ReconciliationBody::Validate(ByteView expectedTranscriptHash) const {
  bool basic = CommonValid(*this, kKindReconciliation, expectedTranscriptHash) && Status <= 2 &&
               Absent32(EnrollmentID) && Absent32(ClientCommitNonce) && Absent32(ReceiptHash) &&
               AuthorizedReceipt.size() <= kMaxAuthorizedReceipt &&
               Status2Core.size() <= kMaxStatus2Core && Absent32(RetryCapabilitySHA256) &&
               RetryRelease.size() <= kMaxRetryRelease &&
               RetryWaitingObservation.size() <= kMaxRetryWaitingObservation;
  if (!basic) return ErrReconciliationBody;
  if (Status == kReconciliationCommitted) {
    if (EnrollmentID.size() != 32 || ClientCommitNonce.size() != 32 || ReceiptHash.size() != 32 ||
        AuthorizedReceipt.empty())
      return ErrCommittedIncomplete;
  } else if (!EnrollmentID.empty() || !ClientCommitNonce.empty() || !ReceiptHash.empty() ||
             !AuthorizedReceipt.empty()) {
    return ErrNeutralCarriesRecovery;
  }
  bool noRetryData =
      RetryCapabilitySHA256.empty() && RetryRelease.empty() && RetryWaitingObservation.empty();
  if (Status == kReconciliationStatus2) {
    bool direct = DirectRetry && noRetryData;
    bool relay = !DirectRetry && RetryCapabilitySHA256.size() == 32 && !RetryRelease.empty() &&
                 !RetryWaitingObservation.empty();
    if (Status2Core.empty() || !(direct || relay)) return ErrStatus2Incomplete;
  } else if (!Status2Core.empty() || !noRetryData || DirectRetry) {
    return ErrNonStatus2CarriesRetry;
  }
  return base::Error();
}

// ---- Companion side -----------------------------------------------------------------

base::Error VerifyAgentFinished(ByteView agentConfirmation, ByteView message,
                                ByteView transcriptHash, ByteView ba, ByteView bc) {
  Mac64 expected;
  if (base::Error err = ConfirmationMAC(agentConfirmation, kAgentFinishedLabel, transcriptHash,
                                        {ba, bc}, expected))
    return err;
  return VerifyMACMessage(kKindAgentFinished, message, transcriptHash, expected,
                          ErrFinishedRejected);
}

base::Result<base::Bytes> EncodeReconciliation(ByteView companionConfirmation,
                                               ByteView transcriptHash, ByteView ba, ByteView bc,
                                               ByteView fa, std::uint64_t status,
                                               ByteView enrollmentID, ByteView clientCommitNonce,
                                               ByteView receiptHash, ByteView authorizedReceipt) {
  if (status == kReconciliationStatus2) return base::Fail(ErrStatus2Required);
  ReconciliationBody body = NewReconciliation(transcriptHash, status);
  body.EnrollmentID = Optional(enrollmentID);
  body.ClientCommitNonce = Optional(clientCommitNonce);
  body.ReceiptHash = Optional(receiptHash);
  body.AuthorizedReceipt = Optional(authorizedReceipt);
  return EncodeAndWrap(body, companionConfirmation, transcriptHash, ba, bc, fa,
                       kMaxReconciliationBody, kMaxReconciliationBody, ErrReconciliationEncoding);
}

base::Result<base::Bytes> EncodeDirectStatus2Reconciliation(ByteView companionConfirmation,
                                                            ByteView transcriptHash, ByteView ba,
                                                            ByteView bc, ByteView fa,
                                                            ByteView status2Core) {
  ReconciliationBody body = NewReconciliation(transcriptHash, kReconciliationStatus2);
  body.Status2Core = Optional(status2Core);
  body.DirectRetry = true;
  return EncodeAndWrap(body, companionConfirmation, transcriptHash, ba, bc, fa,
                       kMaxReconciliationBody, kMaxReconciliationBody, ErrDirectStatus2Encoding);
}

base::Result<base::Bytes> EncodeStatus2Reconciliation(
    ByteView companionConfirmation, ByteView transcriptHash, ByteView ba, ByteView bc, ByteView fa,
    ByteView status2Core, ByteView retryCapabilitySHA256, ByteView retryRelease,
    ByteView retryWaitingObservation) {
  ReconciliationBody body = NewReconciliation(transcriptHash, kReconciliationStatus2);
  // The relay form names the recovery fields as empty byte strings, not absent.
  body.EnrollmentID = NullableBytes::Empty();
  body.ClientCommitNonce = NullableBytes::Empty();
  body.ReceiptHash = NullableBytes::Empty();
  body.AuthorizedReceipt = NullableBytes::Empty();
  body.Status2Core = Optional(status2Core);
  body.RetryCapabilitySHA256 = Optional(retryCapabilitySHA256);
  body.RetryRelease = Optional(retryRelease);
  body.RetryWaitingObservation = Optional(retryWaitingObservation);
  body.DirectRetry = false;
  return EncodeAndWrap(body, companionConfirmation, transcriptHash, ba, bc, fa, kMaxStatus2Body,
                       kMaxStatus2Wrapped, ErrStatus2Encoding);
}

base::Result<base::Bytes> EncodeCompanionReady(ByteView companionConfirmation,
                                               ByteView transcriptHash, ByteView ba, ByteView bc,
                                               ByteView fa, ByteView r, ByteView consentRecordHash,
                                               ByteView effectiveGrantDigest) {
  if (consentRecordHash.size() != 32 || effectiveGrantDigest.size() != 32)
    return base::Fail(ErrReadyBinding);
  Mac64 mac;
  if (base::Error err =
          ConfirmationMAC(companionConfirmation, kCompanionReadyLabel, transcriptHash,
                          {ba, bc, fa, r, consentRecordHash, effectiveGrantDigest}, mac))
    return base::Fail(err);
  ReadyMessage m;
  FillCommon(m, kKindCompanionReady, transcriptHash);
  m.ConsentRecordHash = NullableBytes(consentRecordHash);
  m.EffectiveGrantDigest = NullableBytes(effectiveGrantDigest);
  m.MAC = NullableBytes(mac.view());
  return cspwire::Marshal(m);
}

base::Error VerifyAgentAck(ByteView agentConfirmation, ByteView message, ByteView transcriptHash,
                           ByteView ba, ByteView bc, ByteView fa, ByteView r, ByteView y) {
  Mac64 expected;
  if (base::Error err = ConfirmationMAC(agentConfirmation, kAgentAckLabel, transcriptHash,
                                        {ba, bc, fa, r, y}, expected))
    return err;
  return VerifyMACMessage(kKindAgentAck, message, transcriptHash, expected, ErrAckRejected);
}

base::Result<base::Bytes> EncodeCompanionCommitted(ByteView companionConfirmation,
                                                   ByteView transcriptHash, ByteView ba,
                                                   ByteView bc, ByteView fa, ByteView r, ByteView y,
                                                   ByteView ka, const CommittedChannel& channel) {
  return EncodeCommitted(companionConfirmation, transcriptHash, ba, bc, fa, r, y, ka, channel, {},
                         {});
}

base::Result<base::Bytes> EncodeCompanionCommittedWithApplication(
    ByteView companionConfirmation, ByteView transcriptHash, ByteView ba, ByteView bc, ByteView fa,
    ByteView r, ByteView y, ByteView ka, const CommittedChannel& channel,
    ByteView applicationAdoptionTarget, ByteView applicationAdoptionTargetSHA256) {
  return EncodeCommitted(companionConfirmation, transcriptHash, ba, bc, fa, r, y, ka, channel,
                         applicationAdoptionTarget, applicationAdoptionTargetSHA256);
}

// ---- Controller side ----------------------------------------------------------------

base::Result<base::Bytes> EncodeAgentFinished(ByteView agentConfirmation, ByteView transcriptHash,
                                              ByteView ba, ByteView bc) {
  Mac64 mac;
  if (base::Error err =
          ConfirmationMAC(agentConfirmation, kAgentFinishedLabel, transcriptHash, {ba, bc}, mac))
    return base::Fail(err);
  return EncodeMACMessage(kKindAgentFinished, transcriptHash, mac);
}

base::Result<base::Bytes> EncodeAgentAck(ByteView agentConfirmation, ByteView transcriptHash,
                                         ByteView ba, ByteView bc, ByteView fa, ByteView r,
                                         ByteView y) {
  Mac64 mac;
  if (base::Error err = ConfirmationMAC(agentConfirmation, kAgentAckLabel, transcriptHash,
                                        {ba, bc, fa, r, y}, mac))
    return base::Fail(err);
  return EncodeMACMessage(kKindAgentAck, transcriptHash, mac);
}

base::Result<ReconciliationBody> VerifyReconciliation(ByteView companionConfirmation, ByteView r,
                                                      ByteView transcriptHash, ByteView ba,
                                                      ByteView bc, ByteView fa) {
  AuthenticatedBody wrapper;
  if (cspwire::UnmarshalExact(r, wrapper) || wrapper.Body.empty() || wrapper.MAC.size() != 64)
    return base::Fail(ErrReconciliationRejected);
  Mac64 expected;
  if (base::Error err = ConfirmationMAC(companionConfirmation, kReconciliationLabel, transcriptHash,
                                        {ba, bc, fa, wrapper.Body}, expected))
    return base::Fail(err);
  if (!SameBytes(wrapper.MAC, expected.view())) return base::Fail(ErrReconciliationRejected);
  ReconciliationBody body;
  if (cspwire::UnmarshalExact(wrapper.Body, body)) return base::Fail(ErrReconciliationRejected);
  if (base::Error err = body.Validate(transcriptHash)) return base::Fail(err);
  return body;
}

base::Result<ReadyMessage> VerifyCompanionReady(ByteView companionConfirmation, ByteView y,
                                                ByteView transcriptHash, ByteView ba, ByteView bc,
                                                ByteView fa, ByteView r) {
  ReadyMessage m;
  if (cspwire::UnmarshalExact(y, m) || !CommonValid(m, kKindCompanionReady, transcriptHash) ||
      m.ConsentRecordHash.size() != 32 || m.EffectiveGrantDigest.size() != 32 ||
      m.MAC.size() != 64) {
    if (companionConfirmation.size() != 64 || transcriptHash.size() != 64)
      return base::Fail(ErrConfirmationInputs);
    return base::Fail(ErrReadyRejected);
  }
  Mac64 expected;
  if (base::Error err =
          ConfirmationMAC(companionConfirmation, kCompanionReadyLabel, transcriptHash,
                          {ba, bc, fa, r, m.ConsentRecordHash, m.EffectiveGrantDigest}, expected))
    return base::Fail(err);
  if (!SameBytes(m.MAC, expected.view())) return base::Fail(ErrReadyRejected);
  return m;
}

base::Result<CommittedBody> VerifyCompanionCommitted(ByteView companionConfirmation,
                                                     ByteView committed, ByteView transcriptHash,
                                                     ByteView ba, ByteView bc, ByteView fa,
                                                     ByteView r, ByteView y, ByteView ka) {
  AuthenticatedBody wrapper;
  if (cspwire::UnmarshalExact(committed, wrapper) || wrapper.Body.empty() ||
      wrapper.MAC.size() != 64)
    return base::Fail(ErrCommittedRejected);
  Mac64 expected;
  if (base::Error err =
          ConfirmationMAC(companionConfirmation, kCompanionCommittedLabel, transcriptHash,
                          {ba, bc, fa, r, y, ka, wrapper.Body}, expected))
    return base::Fail(err);
  if (!SameBytes(wrapper.MAC, expected.view())) return base::Fail(ErrCommittedRejected);
  CommittedBody body;
  if (cspwire::UnmarshalExact(wrapper.Body, body) ||
      !CommonValid(body, kKindCommitted, transcriptHash))
    return base::Fail(ErrCommittedRejected);
  CommittedChannel channel{body.AttachmentID, body.ChannelSlotID, body.ChannelGeneration,
                           body.ConsentRecordHash, body.EffectiveGrantDigest};
  if (!CommittedFieldsValid(channel, body.ApplicationAdoptionTarget,
                            body.ApplicationAdoptionTargetSHA256))
    return base::Fail(ErrCommittedRejected);
  if (!body.ApplicationAdoptionTarget.empty() &&
      !SameBytes(csppostjoin::domainDigest(csppostjoin::kApplicationAdoptionTargetDomain,
                                           body.ApplicationAdoptionTarget),
                 body.ApplicationAdoptionTargetSHA256))
    return base::Fail(ErrCommittedRejected);
  return body;
}

}  // namespace csplogin
