#include "companion/csplogin/secure_channel.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/cspwire/frame.h"

namespace csplogin {
namespace {

using base::crypto::Aead;
using base::crypto::AeadAlgorithm;

const base::Error ErrChannelInputs = base::Error::Fixed("valid role and login transcript required");
const base::Error ErrSendRejected = base::Error::Fixed("login secure channel send rejected");
const base::Error ErrReceiveRejected = base::Error::Fixed("login secure channel receive rejected");
const base::Error ErrRecordRejected =
    base::Error::Fixed("login secure header, direction or sequence rejected");
const base::Error ErrAuthentication = base::Error::Fixed("login secure authentication failed");

}  // namespace

base::Result<std::unique_ptr<SecureChannel>> NewSecureChannel(Role role,
                                                              base::ByteView transcriptHash,
                                                              const Derived& keys) {
  if ((role != kRoleController && role != kRoleTarget) ||
      transcriptHash.size() != kTranscriptHashSize)
    return base::Fail(ErrChannelInputs);
  const base::SecretBytes& sendKey =
      role == kRoleController ? keys.InitiatorToResponder : keys.ResponderToInitiator;
  const base::SecretBytes& receiveKey =
      role == kRoleController ? keys.ResponderToInitiator : keys.InitiatorToResponder;
  auto send = Aead::New(AeadAlgorithm::kChaCha20Poly1305, sendKey.view());
  if (!send) return base::Fail(send.error());
  auto receive = Aead::New(AeadAlgorithm::kChaCha20Poly1305, receiveKey.view());
  if (!receive) return base::Fail(receive.error());
  return std::unique_ptr<SecureChannel>(new SecureChannel(role, transcriptHash, keys.ChannelID,
                                                          std::move(*send), std::move(*receive)));
}

SecureChannel::SecureChannel(Role role, base::ByteView transcriptHash,
                             const std::array<std::uint8_t, 32>& id, Aead send, Aead receive)
    : role_(role), channelID_(id), send_(std::move(send)), receive_(std::move(receive)) {
  std::copy(transcriptHash.begin(), transcriptHash.end(), transcriptHash_.begin());
}

SecureChannel::~SecureChannel() { Close(); }

base::Result<base::Bytes> SecureChannel::Seal(base::ByteView plaintext) {
  return SealWithPrefix(plaintext, 0);
}

base::Result<base::Bytes> SecureChannel::SealFrame(base::ByteView plaintext) {
  return SealWithPrefix(plaintext, cspwire::kFrameHeaderSize);
}

base::Result<base::Bytes> SecureChannel::SealWithPrefix(base::ByteView plaintext,
                                                        std::size_t prefix) {
  std::lock_guard lock(mu_);
  if (closed_ || sendSequence_ >= kSecureRecordLimit || plaintext.empty() ||
      plaintext.size() > 65536) {
    CloseLocked();
    return base::Fail(ErrSendRejected);
  }
  LoginSecureHeader header;
  header.Version = 1;
  header.ChannelID = channelID_;
  header.Direction = role_;
  header.NoncePrefix = 0;
  header.Sequence = sendSequence_;
  header.CiphertextLength = static_cast<std::uint32_t>(plaintext.size() + kSecureTagSize);
  auto nonce = header.Nonce();
  if (!nonce) {
    CloseLocked();
    return base::Fail(nonce.error());
  }
  auto ad = cspwire::LoginSecureAD(transcriptHash_, header);
  if (!ad) {
    CloseLocked();
    return base::Fail(ad.error());
  }
  auto headerBytes = header.MarshalBinary();
  if (!headerBytes) {
    CloseLocked();
    return base::Fail(headerBytes.error());
  }
  // The ciphertext is written straight into the payload after the header: one
  // allocation, and no intermediate ciphertext buffer to wipe.
  // The frame header is the first five bytes of the associated data.
  base::Bytes payload(prefix + kSecureHeaderSize + header.CiphertextLength);
  std::copy(ad->begin(), ad->begin() + prefix, payload.begin());
  std::copy(headerBytes->begin(), headerBytes->end(), payload.begin() + prefix);
  base::MutableByteView out(payload.data() + prefix + kSecureHeaderSize, header.CiphertextLength);
  if (base::Error err = send_->Seal(*nonce, *ad, plaintext, out)) {
    CloseLocked();
    return base::Fail(err);
  }
  ++sendSequence_;
  return payload;
}

base::Result<base::SecretBytes> SecureChannel::Open(base::ByteView payload) {
  std::lock_guard lock(mu_);
  if (closed_ || recvSequence_ >= kSecureRecordLimit) {
    CloseLocked();
    return base::Fail(ErrReceiveRejected);
  }
  // The ciphertext is read in place from the caller's payload: the decoder's
  // copy would only have to be wiped again.
  auto record = cspwire::ParseLoginSecurePayload(payload);
  const Role peer = role_ == kRoleTarget ? kRoleController : kRoleTarget;
  if (!record || record->header.Direction != peer || record->header.Sequence != recvSequence_ ||
      !base::crypto::ConstantTimeEqual(record->header.ChannelID, channelID_)) {
    CloseLocked();
    return base::Fail(ErrRecordRejected);
  }
  auto nonce = record->header.Nonce();
  if (!nonce) {
    CloseLocked();
    return base::Fail(nonce.error());
  }
  auto ad = cspwire::LoginSecureAD(transcriptHash_, record->header);
  if (!ad) {
    CloseLocked();
    return base::Fail(ad.error());
  }
  base::SecretBytes plaintext(record->ciphertext.size() - kSecureTagSize);
  if (base::Error err = receive_->Open(*nonce, *ad, record->ciphertext, plaintext.mutable_view())) {
    CloseLocked();
    if (base::Is(err, base::crypto::ErrAeadAuthentication)) return base::Fail(ErrAuthentication);
    return base::Fail(err);
  }
  ++recvSequence_;
  return plaintext;
}

void SecureChannel::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void SecureChannel::CloseLocked() {
  closed_ = true;
  send_.reset();
  receive_.reset();
  base::Wipe(channelID_);
  base::Wipe(transcriptHash_);
}

bool SecureChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace csplogin
