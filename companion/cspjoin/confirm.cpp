#include "companion/cspjoin/confirm.h"

#include <initializer_list>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspwire/join.h"

namespace cspjoin {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

namespace {

std::string_view BindKind(Role role) {
  return role == RoleAgent ? kAgentBindKind : kCompanionBindKind;
}
std::string_view BindLabel(Role role) {
  return role == RoleAgent ? kControllerPoPLabel : kTargetPoPLabel;
}

// The 32-byte MAC of one confirmation row; wiped by the caller's SecretBytes.
Result<base::SecretBytes> confirmationMAC(ByteView key, std::string_view label,
                                          ByteView transcriptHash,
                                          std::initializer_list<ByteView> earlier) {
  if (key.size() != 32 || transcriptHash.size() != 32) return base::Fail(ErrConfirmationInputs);
  auto d = base::crypto::Sha256(earlier);
  auto mac = base::crypto::HmacSha256(key, {base::AsBytes(label), transcriptHash, d});
  base::SecretBytes out(mac);
  base::Wipe(mac);
  return out;
}

Result<Bytes> encodeConfirmation(std::string_view kind, ByteView transcriptHash, ByteView mac) {
  if (transcriptHash.size() != 32 || mac.size() != 32) return base::Fail(ErrConfirmationMessage);
  ConfirmationMessage m;
  m.Version = 1;
  m.Profile = std::string(cspwire::kJoinProfile);
  m.Suite = std::string(cspwire::kJoinSuite);
  m.Kind = std::string(kind);
  m.TranscriptHash = transcriptHash;
  m.MAC = mac;
  auto out = cspwire::Marshal(m);
  base::Wipe(m.MAC.mutable_bytes());
  return out;
}

Error verifyConfirmation(std::string_view kind, ByteView message, ByteView transcriptHash,
                         ByteView expectedMAC) {
  ConfirmationMessage m;
  if (Error err = cspwire::UnmarshalExact(message, m)) return err;
  bool ok = m.Version == 1 && m.Profile == cspwire::kJoinProfile &&
            m.Suite == cspwire::kJoinSuite && m.Kind == kind && m.TranscriptHash.size() == 32 &&
            m.MAC.size() == 32;
  // Both comparisons always run, so the time does not tell which one failed.
  bool hashOK = base::crypto::ConstantTimeEqual(m.TranscriptHash.view(), transcriptHash);
  bool macOK = base::crypto::ConstantTimeEqual(m.MAC.view(), expectedMAC);
  if (!m.MAC.IsNull()) base::Wipe(m.MAC.mutable_bytes());
  if (!(ok && hashOK && macOK)) return ErrKeyConfirmation;
  return Error();
}

Error VerifyRow(ByteView key, std::string_view label, std::string_view kind, ByteView message,
                ByteView transcriptHash, std::initializer_list<ByteView> earlier) {
  auto mac = confirmationMAC(key, label, transcriptHash, earlier);
  if (!mac) return mac.error();
  return verifyConfirmation(kind, message, transcriptHash, mac->view());
}

Result<Bytes> EncodeRow(ByteView key, std::string_view label, std::string_view kind,
                        ByteView transcriptHash, std::initializer_list<ByteView> earlier) {
  auto mac = confirmationMAC(key, label, transcriptHash, earlier);
  if (!mac) return base::Fail(mac.error());
  return encodeConfirmation(kind, transcriptHash, mac->view());
}

Result<Bytes> encodeSignedBind(Role role, ByteView transcriptHash, ByteView signature) {
  BindMessage m;
  m.Version = 1;
  m.Profile = std::string(cspwire::kJoinProfile);
  m.Suite = std::string(cspwire::kJoinSuite);
  m.Kind = std::string(BindKind(role));
  m.TranscriptHash = transcriptHash;
  m.Signature = signature;
  return cspwire::Marshal(m);
}

}  // namespace

Result<Bytes> EncodeBind(Role role, ByteView transcriptHash, ByteView privateKey) {
  if (transcriptHash.size() != 32 || privateKey.size() != 64) return base::Fail(ErrPoPInputs);
  if (!validRole(role)) return base::Fail(ErrPoPRole);
  auto signature = base::crypto::Ed25519Sign(
      privateKey, base::Concat({base::AsBytes(BindLabel(role)), transcriptHash}));
  if (!signature) return base::Fail(signature.error());
  return encodeSignedBind(role, transcriptHash, *signature);
}

Result<Bytes> EncodeBind(Role role, ByteView transcriptHash,
                         const base::crypto::Ed25519SigningKey& key) {
  if (transcriptHash.size() != 32) return base::Fail(ErrPoPInputs);
  if (!validRole(role)) return base::Fail(ErrPoPRole);
  auto signature = key.Sign(base::Concat({base::AsBytes(BindLabel(role)), transcriptHash}));
  return encodeSignedBind(role, transcriptHash, signature);
}

Error DecodeBind(Role role, ByteView message, ByteView transcriptHash, ByteView publicKey) {
  if (transcriptHash.size() != 32 || publicKey.size() != 32) return ErrPoPInputs;
  BindMessage m;
  if (Error err = cspwire::UnmarshalExact(message, m)) return err;
  if (!validRole(role) || m.Version != 1 || m.Profile != cspwire::kJoinProfile ||
      m.Suite != cspwire::kJoinSuite || m.Kind != BindKind(role) || m.TranscriptHash.size() != 32 ||
      !base::crypto::ConstantTimeEqual(m.TranscriptHash.view(), transcriptHash) ||
      m.Signature.size() != 64)
    return ErrPoPBind;
  if (!base::crypto::Ed25519Verify(publicKey,
                                   base::Concat({base::AsBytes(BindLabel(role)), transcriptHash}),
                                   m.Signature.view()))
    return ErrPoPSignature;
  return Error();
}

Error VerifyAgentFinished(ByteView agentConfirmation, ByteView message3, ByteView transcriptHash,
                          ByteView message1, ByteView message2) {
  return VerifyRow(agentConfirmation, kAgentFinishedLabel, kAgentFinishedKind, message3,
                   transcriptHash, {message1, message2});
}

Result<Bytes> EncodeCompanionReady(ByteView companionConfirmation, ByteView transcriptHash,
                                   ByteView message1, ByteView message2, ByteView message3) {
  return EncodeRow(companionConfirmation, kCompanionReadyLabel, kCompanionReadyKind, transcriptHash,
                   {message1, message2, message3});
}

Error VerifyAgentReadyAck(ByteView agentConfirmation, ByteView message5, ByteView transcriptHash,
                          ByteView message1, ByteView message2, ByteView message3,
                          ByteView message4) {
  return VerifyRow(agentConfirmation, kAgentReadyAckLabel, kAgentReadyAckKind, message5,
                   transcriptHash, {message1, message2, message3, message4});
}

Result<Bytes> EncodeAgentFinished(ByteView agentConfirmation, ByteView transcriptHash,
                                  ByteView message1, ByteView message2) {
  return EncodeRow(agentConfirmation, kAgentFinishedLabel, kAgentFinishedKind, transcriptHash,
                   {message1, message2});
}

Error VerifyCompanionReady(ByteView companionConfirmation, ByteView message4,
                           ByteView transcriptHash, ByteView message1, ByteView message2,
                           ByteView message3) {
  return VerifyRow(companionConfirmation, kCompanionReadyLabel, kCompanionReadyKind, message4,
                   transcriptHash, {message1, message2, message3});
}

Result<Bytes> EncodeAgentReadyAck(ByteView agentConfirmation, ByteView transcriptHash,
                                  ByteView message1, ByteView message2, ByteView message3,
                                  ByteView message4) {
  return EncodeRow(agentConfirmation, kAgentReadyAckLabel, kAgentReadyAckKind, transcriptHash,
                   {message1, message2, message3, message4});
}

}  // namespace cspjoin
