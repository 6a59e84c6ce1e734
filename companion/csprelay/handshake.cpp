#include "companion/csprelay/handshake.h"

#include <algorithm>

#include "base/clock.h"
#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

constexpr std::string_view kPreludePrefix = "QS-RELAY/2 frame ";
constexpr std::string_view kChallengePrefix = "CHALLENGE ";
constexpr std::string_view kPlainCompletion = "OK\n";

bool AllZero(base::ByteView v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void appendLength32(base::Bytes& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(n >> shift));
}

void RegistrationMaterial::clear() {
  base::Wipe(proof);
  base::Wipe(ticket);
  role.clear();
  route.clear();
  registryKey.clear();
  proof.clear();
  ticket.clear();
  requester = cspidentity::Binding();
  endpoint = cspconnectioninfo::FixedServiceEndpoint();
  expiresAtMS = 0;
}

base::Result<Prelude> encodePrelude(const RegistrationMaterial& m) {
  if (!cspidentity::validRendezvousRole(m.role)) return base::Fail(ErrChannelUnavailable);
  if (m.route.size() != 32 || AllZero(m.route)) return base::Fail(ErrChannelUnavailable);
  if (m.proof.empty() || m.proof.size() > kMaxProof) return base::Fail(ErrChannelUnavailable);
  if (m.ticket.empty() || m.ticket.size() > kMaxTicket) return base::Fail(ErrChannelUnavailable);
  Prelude out;
  std::string line =
      std::string(kPreludePrefix) + m.role + " " + base::EncodeBase64url(m.route) + "\n";
  out.bytes.reserve(line.size() + 8 + m.proof.size() + m.ticket.size());
  out.bytes.insert(out.bytes.end(), line.begin(), line.end());
  appendLength32(out.bytes, m.proof.size());
  out.bytes.insert(out.bytes.end(), m.proof.begin(), m.proof.end());
  appendLength32(out.bytes, m.ticket.size());
  out.bytes.insert(out.bytes.end(), m.ticket.begin(), m.ticket.end());
  out.digest = base::crypto::Sha256(out.bytes);
  return out;
}

base::Result<base::Bytes> readBoundedLine(cspcarrier::BufferedReader* reader, std::size_t maximum,
                                          const ValidityCheck& valid) {
  if (!reader || maximum == 0 || !valid) return base::Fail(ErrChannelUnavailable);
  base::Bytes line;
  line.reserve(std::min<std::size_t>(maximum, 256));
  auto fail = [&line] {
    base::Wipe(line);
    return base::Fail(ErrChannelUnavailable);
  };
  while (line.size() < maximum) {
    if (valid()) return fail();
    auto byte = reader->ReadByte();
    if (!byte) return fail();
    line.push_back(*byte);
    if (*byte == '\n') return line;
  }
  return fail();
}

base::Result<base::crypto::Digest32> readChallenge(cspcarrier::BufferedReader* reader,
                                                   const ValidityCheck& valid) {
  auto line = readBoundedLine(reader, kChallengeLineMax, valid);
  if (!line) return base::Fail(line.error());
  struct Wiper {
    base::Bytes& b;
    ~Wiper() { base::Wipe(b); }
  } wipeLine{*line};
  std::string_view text = base::AsString(*line);
  if (!text.starts_with(kChallengePrefix)) return base::Fail(ErrChannelUnavailable);
  text.remove_prefix(kChallengePrefix.size());
  text.remove_suffix(1);  // the LF
  auto decoded = base::DecodeBase64urlStrict(text, 32);
  if (!decoded) return base::Fail(ErrChannelUnavailable);
  struct Wiper2 {
    base::Bytes& b;
    ~Wiper2() { base::Wipe(b); }
  } wipeDecoded{*decoded};
  // The strict decoder accepts exactly one text per value, so re-encoding
  // gives the same text; the length check makes the line exactly 54 bytes.
  if (decoded->size() != 32 || text.size() != 43 || AllZero(*decoded))
    return base::Fail(ErrChannelUnavailable);
  base::crypto::Digest32 challenge;
  std::copy(decoded->begin(), decoded->end(), challenge.begin());
  return challenge;
}

base::crypto::Digest32 relayCompletionIdentity(std::string_view label, base::ByteView ticket,
                                               base::ByteView first, base::ByteView second) {
  base::crypto::Digest32 ticketDigest = base::crypto::Sha256(ticket);
  base::Bytes message = base::Concat({base::AsBytes(label), first, second, ticketDigest});
  base::crypto::Digest32 out = base::crypto::Sha256(message);
  base::Wipe(message);
  return out;
}

base::Error writeFull(base::Writer& writer, base::ByteView data, const ValidityCheck& valid) {
  if (!valid) return ErrChannelUnavailable;
  std::size_t done = 0;
  while (done < data.size()) {
    if (valid()) return ErrChannelUnavailable;
    base::IOResult r = writer.Write(data.subspan(done));
    if (r.n < 0 || static_cast<std::size_t>(r.n) > data.size() - done) return ErrChannelUnavailable;
    if (r.err) return ErrChannelUnavailable;
    if (r.n == 0) return ErrChannelUnavailable;
    done += static_cast<std::size_t>(r.n);
  }
  return base::Error();
}

base::Error sendPossession(const base::Context& ctx, cspcarrier::Conn& connection,
                           PossessionCapability& capability, base::Bytes& input,
                           base::ByteView identityKey, const ValidityCheck& valid) {
  base::Bytes copy = input;
  auto signature = capability.sign(ctx, copy);
  base::Wipe(copy);
  if (!signature) {
    base::Wipe(input);
    return ErrChannelUnavailable;
  }
  WipeOnExit<Signature> wipeSignature{*signature};
  // A capability for another identity than the ticket's requester fails
  // here, before anything is sent.
  bool verified =
      identityKey.size() == 32 && base::crypto::Ed25519Verify(identityKey, input, *signature);
  base::Wipe(input);
  if (!verified || valid() || writeFull(connection, *signature, valid))
    return ErrChannelUnavailable;
  return base::Error();
}

base::Result<std::unique_ptr<cspcarrier::BufferedReader>>
performRegistrationHandshakeWithProductAdmission(
    const base::Context& ctx, cspcarrier::Conn* connection,
    const std::shared_ptr<PossessionCapability>& capability, base::ByteView prelude,
    const ValidityCheck& valid, const RegistrationMaterial& material,
    const base::crypto::Digest32& preludeDigest, const cspproductadmission::Admission* admission) {
  if (!connection || !capability || prelude.empty() || AllZero(preludeDigest) || !valid)
    return base::Fail(ErrChannelUnavailable);

  base::ContinuousTime deadline = base::SystemContinuousClock().Now() + kHandshakeBudget;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline)
    deadline = *ctxDeadline;
  if (valid() || connection->SetDeadline(deadline)) return base::Fail(ErrChannelUnavailable);

  if (writeFull(*connection, prelude, valid)) return base::Fail(ErrChannelUnavailable);

  auto reader = std::make_unique<cspcarrier::BufferedReader>(*connection, kCarrierReaderSize);
  auto challenge = readChallenge(reader.get(), valid);
  if (!challenge) return base::Fail(ErrChannelUnavailable);

  base::crypto::Digest32 digest = preludeDigest;
  WipeOnExit<base::crypto::Digest32> wipeDigest{digest};
  WipeOnExit<base::crypto::Digest32> wipeChallenge{*challenge};
  base::Bytes input = base::Concat({base::AsBytes(kPossessionLabel), digest, *challenge});
  base::crypto::Digest32 completion =
      relayCompletionIdentity(kCompletionLabel, material.ticket, digest, *challenge);
  WipeOnExit<base::crypto::Digest32> wipeCompletion{completion};
  base::Wipe(base::MutableByteView(digest));
  base::Wipe(base::MutableByteView(*challenge));

  if (sendPossession(ctx, *connection, *capability, input, material.requester.IdentityKey, valid))
    return base::Fail(ErrChannelUnavailable);

  bool withProduct = admission && !admission->LocalProduct().empty();
  auto line = readBoundedLine(
      reader.get(), withProduct ? kMaxBoundAcknowledgementLine : kPlainCompletion.size(), valid);
  if (!line) return base::Fail(ErrChannelUnavailable);
  bool accepted;
  if (withProduct)
    accepted = !admission->VerifyBoundRelayAcknowledgement(base::AsString(*line), kRelayProduct,
                                                           completion, material.registryKey);
  else
    accepted = base::AsString(*line) == kPlainCompletion;
  base::Wipe(*line);
  if (!accepted) return base::Fail(ErrChannelUnavailable);

  if (valid() || connection->SetDeadline(std::nullopt)) return base::Fail(ErrChannelUnavailable);
  return reader;
}

}  // namespace csprelay
