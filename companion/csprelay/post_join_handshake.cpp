#include "companion/csprelay/post_join_handshake.h"

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

constexpr std::string_view kPreludePrefix = "QS-RELAY/2 post-join ";
constexpr std::string_view kBoundWaitingPrefix = "WAITING ";

}  // namespace

base::Result<Prelude> encodePostJoinPrelude(const PostJoinRegistrationMaterial& m) {
  if (m.requesterRole != "endpoint" || !cspregistryv2::validRouteRole(m.routeRole) ||
      base::crypto::IsAllZero(m.route) || base::crypto::IsAllZero(m.capability) ||
      !base::crypto::IsAllZero(m.release) || m.proof.empty() ||
      m.proof.size() > cspregistryv2::kMaxPostJoinProof || m.ticket.empty() ||
      m.ticket.size() > cspregistryv2::kMaxPostJoinTicket)
    return base::Fail(ErrChannelUnavailable);

  cspregistryv2::PostJoinRelayRegistration registration;
  registration.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
  registration.Version = cspregistryv2::kPostJoinVersion;
  registration.RequesterRole = m.requesterRole;
  registration.RouteRole = m.routeRole;
  registration.Proof = m.proof;
  registration.Ticket = m.ticket;
  registration.CapabilitySHA256 = base::ByteView(m.capability);
  registration.RetryReleaseSHA256 = base::ByteView(m.release);
  auto encoded = cspregistryv2::EncodePostJoinRelayRegistration(registration);
  base::Wipe(registration.Proof.mutable_bytes());
  base::Wipe(registration.Ticket.mutable_bytes());
  if (!encoded) return base::Fail(ErrChannelUnavailable);

  Prelude out;
  std::string line =
      std::string(kPreludePrefix) + m.requesterRole + " " + base::EncodeBase64url(m.route) + "\n";
  out.bytes.reserve(line.size() + 4 + encoded->size());
  out.bytes.insert(out.bytes.end(), line.begin(), line.end());
  appendLength32(out.bytes, encoded->size());
  out.bytes.insert(out.bytes.end(), encoded->begin(), encoded->end());
  base::Wipe(*encoded);
  out.digest = base::crypto::Sha256(out.bytes);
  return out;
}

base::Bytes postJoinPossessionInput(base::ByteView preludeDigest, base::ByteView challenge) {
  return base::Concat({base::AsBytes(kPostJoinPossessionLabel), preludeDigest, challenge});
}

base::Result<base::Bytes> readWaitingObservation(base::Reader* reader, const ValidityCheck& valid) {
  std::uint8_t length[4];
  if (readFullChecked(reader, length, valid)) return base::Fail(ErrChannelUnavailable);
  const std::size_t n = (std::size_t(length[0]) << 24) | (std::size_t(length[1]) << 16) |
                        (std::size_t(length[2]) << 8) | length[3];
  if (n < 1 || n > kMaxWaitingObservation) return base::Fail(ErrChannelUnavailable);
  base::Bytes observation(n);
  if (readFullChecked(reader, observation, valid)) {
    base::Wipe(observation);
    return base::Fail(ErrChannelUnavailable);
  }
  return observation;
}

base::Error readFullChecked(base::Reader* reader, base::MutableByteView buffer,
                            const ValidityCheck& valid) {
  if (!reader || !valid) return ErrChannelUnavailable;
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (valid()) return ErrChannelUnavailable;
    base::IOResult r = reader->Read(buffer.subspan(done));
    if (r.n < 0 || static_cast<std::size_t>(r.n) > buffer.size() - done)
      return ErrChannelUnavailable;
    if (r.err) return ErrChannelUnavailable;
    if (r.n == 0) return ErrChannelUnavailable;
    done += static_cast<std::size_t>(r.n);
  }
  return base::Error();
}

base::Error verifyWaitingAcknowledgement(std::string_view line,
                                         const cspproductadmission::Admission& admission,
                                         const base::crypto::Digest32& completion,
                                         base::ByteView registryKey) {
  if (line.size() <= 9 || !line.starts_with(kBoundWaitingPrefix)) return ErrChannelUnavailable;
  std::string acknowledgement = "OK ";
  acknowledgement.append(line.substr(kBoundWaitingPrefix.size()));
  base::Error err = admission.VerifyBoundRelayAcknowledgement(acknowledgement, kRelayProduct,
                                                              completion, registryKey);
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(acknowledgement.data()),
                                   acknowledgement.size()));
  return err;
}

base::Result<PostJoinHandshake> performPostJoinEndpointHandshakeWithProductAdmission(
    const base::Context& ctx, cspcarrier::Conn* connection,
    const std::shared_ptr<PossessionCapability>& capability, base::ByteView prelude,
    const ValidityCheck& valid, const PostJoinRegistrationMaterial& material,
    const base::crypto::Digest32& preludeDigest, const cspproductadmission::Admission* admission) {
  if (ctx.Done() || !connection || !capability || !valid || prelude.empty() ||
      base::crypto::IsAllZero(preludeDigest))
    return base::Fail(ErrChannelUnavailable);

  base::ContinuousTime deadline = base::SystemContinuousClock().Now() + kHandshakeBudget;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline)
    deadline = *ctxDeadline;
  if (valid() || connection->SetDeadline(deadline)) return base::Fail(ErrChannelUnavailable);
  if (writeFull(*connection, prelude, valid)) return base::Fail(ErrChannelUnavailable);

  PostJoinHandshake out;
  out.reader = std::make_unique<cspcarrier::BufferedReader>(*connection, kPostJoinReaderSize);
  auto challenge = readChallenge(out.reader.get(), valid);
  if (!challenge) return base::Fail(ErrChannelUnavailable);

  base::crypto::Digest32 digest = preludeDigest;
  WipeOnExit<base::crypto::Digest32> wipeDigest{digest};
  WipeOnExit<base::crypto::Digest32> wipeChallenge{*challenge};
  base::Bytes input = postJoinPossessionInput(digest, *challenge);
  out.completion =
      relayCompletionIdentity(kPostJoinCompletionLabel, material.ticket, digest, *challenge);
  base::Wipe(base::MutableByteView(digest));
  base::Wipe(base::MutableByteView(*challenge));
  // Every later failure must not hand out the completion identity; the
  // result's destructor wipes it.

  if (sendPossession(ctx, *connection, *capability, input, material.requester.IdentityKey, valid))
    return base::Fail(ErrChannelUnavailable);

  const bool withProduct = admission && !admission->LocalProduct().empty();
  auto line = readBoundedLine(out.reader.get(),
                              withProduct ? kMaxBoundWaitingLine : kWaitingLine.size(), valid);
  if (!line) return base::Fail(ErrChannelUnavailable);
  bool accepted =
      withProduct ? !verifyWaitingAcknowledgement(base::AsString(*line), *admission, out.completion,
                                                  base::ByteView(material.registryKey))
                  : base::AsString(*line) == kWaitingLine;
  base::Wipe(*line);
  if (!accepted) return base::Fail(ErrChannelUnavailable);

  auto observation = readWaitingObservation(out.reader.get(), valid);
  if (!observation) return base::Fail(ErrChannelUnavailable);
  out.observation = std::move(*observation);

  if (valid() || connection->SetDeadline(std::nullopt)) return base::Fail(ErrChannelUnavailable);
  return out;
}

}  // namespace csprelay
