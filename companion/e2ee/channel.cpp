#include "companion/e2ee/channel.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/e2ee/category.h"

namespace e2ee {
namespace {

using base::crypto::HashAlgorithm;

constexpr std::string_view kControllerToTargetLabel = "QS companion e2ee v1 controller to target";
constexpr std::string_view kTargetToControllerLabel = "QS companion e2ee v1 target to controller";
constexpr std::string_view kExporterLabel = "QS companion e2ee v1 exporter";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kPrefixSize = 4;
constexpr std::size_t kTranscriptSize = 64;
constexpr std::size_t kMaxIDSize = 128;

bool boundedID(std::string_view id) { return !id.empty() && id.size() <= kMaxIDSize; }

base::Result<base::SecretBytes> expand(base::ByteView prk, std::string_view label,
                                       base::ByteView transcript, std::size_t length) {
  base::Bytes info = base::Concat({base::AsBytes(label), transcript});
  return base::crypto::HkdfExpand(HashAlgorithm::kSha512, prk, info, length);
}

std::array<std::uint8_t, base::crypto::kAeadNonceSize> nonceFor(base::ByteView prefix,
                                                                std::uint64_t sequence) {
  std::array<std::uint8_t, base::crypto::kAeadNonceSize> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  for (int i = 0; i < 8; ++i)
    nonce[kPrefixSize + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return nonce;
}

}  // namespace

base::Error validateMetadata(const RoutingMetadata& m) {
  if (m.version != kFrameVersion || m.profile != kFrameProfile || !boundedID(m.sessionID) ||
      !boundedID(m.requestID) || !validCategory(m.category) || m.deadlineUnixMS <= 0 ||
      (m.direction != kControllerToTarget && m.direction != kTargetToController) ||
      m.ciphertextLength < static_cast<std::int64_t>(kFrameTagSize) ||
      m.ciphertextLength > static_cast<std::int64_t>(kMaxFrameCiphertext))
    return ErrRoutingMetadata;
  return base::Error();
}

base::Result<std::unique_ptr<Channel>> deriveChannel(base::ByteView sessionSecret,
                                                     base::ByteView transcriptHash,
                                                     bool controllerSide,
                                                     base::ContinuousClock& continuousClock,
                                                     base::WallClock& wallClock) {
  if (sessionSecret.size() < 32 || transcriptHash.size() != kTranscriptSize)
    return base::Fail(ErrSecretBounds);
  base::SecretBytes prk =
      base::crypto::HkdfExtract(HashAlgorithm::kSha512, transcriptHash, sessionSecret);
  auto c2t = expand(prk.view(), kControllerToTargetLabel, transcriptHash, kKeySize + kPrefixSize);
  auto t2c = expand(prk.view(), kTargetToControllerLabel, transcriptHash, kKeySize + kPrefixSize);
  auto exporter = expand(prk.view(), kExporterLabel, transcriptHash, kExporterSize);
  prk.Clear();
  if (!c2t) return base::Fail(c2t.error());
  if (!t2c) return base::Fail(t2c.error());
  if (!exporter) return base::Fail(exporter.error());

  std::unique_ptr<Channel> channel(new Channel(continuousClock, wallClock));
  auto install = [](Channel::KeyMaterial& into, const base::SecretBytes& material) -> base::Error {
    into.key = base::SecretBytes(material.view().first(kKeySize));
    into.noncePrefix = base::SecretBytes(material.view().subspan(kKeySize));
    auto aead = base::crypto::Aead::New(base::crypto::AeadAlgorithm::kAes256Gcm, into.key.view());
    if (!aead) return aead.error();
    into.aead.emplace(std::move(*aead));
    return base::Error();
  };
  base::SecretBytes& sendMaterial = controllerSide ? *c2t : *t2c;
  base::SecretBytes& recvMaterial = controllerSide ? *t2c : *c2t;
  if (base::Error err = install(channel->send_, sendMaterial)) return base::Fail(err);
  if (base::Error err = install(channel->recv_, recvMaterial)) return base::Fail(err);
  channel->sendDirection_ = controllerSide ? kControllerToTarget : kTargetToController;
  channel->recvDirection_ = controllerSide ? kTargetToController : kControllerToTarget;
  channel->exporter_ = std::move(*exporter);
  c2t->Clear();
  t2c->Clear();
  return channel;
}

Channel::~Channel() { Close(); }

base::Error Channel::BindSession(std::string_view sessionID,
                                 const std::vector<std::string>& categories,
                                 std::int64_t deadlineUnixMS) {
  auto now = wallClock_.Now().UnixMillis();
  if (!now || *now >= deadlineUnixMS) return ErrBindingRejected;
  // Milliseconds beyond the nanosecond range (some 292 years) would wrap.
  const std::int64_t leftMS = base::SaturatingSub(deadlineUnixMS, *now);
  constexpr std::int64_t kMaxLeftMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::kMaxDuration).count();
  const base::Duration left =
      leftMS >= kMaxLeftMS ? base::kMaxDuration : std::chrono::milliseconds(leftMS);
  return bindSession(sessionID, categories, continuousClock_.Now() + left, deadlineUnixMS);
}

base::Error Channel::BindSessionForDuration(std::string_view sessionID,
                                            const std::vector<std::string>& categories,
                                            base::Duration lifetime) {
  if (lifetime <= base::Duration::zero() || lifetime > kMaxChannelLifetime)
    return ErrLifetimeRejected;
  // The wall-clock form is what the channel reports; the deadline itself is
  // the continuous one.
  std::int64_t expiresAtUnixMS = 0;
  if (auto now = wallClock_.Now().UnixMillis())
    expiresAtUnixMS = base::SaturatingAdd(
        *now, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());
  return bindSession(sessionID, categories, continuousClock_.Now() + lifetime, expiresAtUnixMS);
}

base::Error Channel::bindSession(std::string_view sessionID,
                                 const std::vector<std::string>& categories,
                                 base::ContinuousTime expiresAt, std::int64_t expiresAtUnixMS) {
  std::lock_guard lock(mu_);
  if (closed_ || !sessionID_.empty() || !boundedID(sessionID) || categories.empty() ||
      expiresAt <= continuousClock_.Now())
    return ErrBindingRejected;
  std::set<std::string, std::less<>> allowed;
  for (const std::string& category : categories) {
    if (!validCategory(category)) return ErrCapabilityBinding;
    if (!allowed.insert(category).second) return ErrDuplicateCapability;
  }
  sessionID_ = std::string(sessionID);
  allowed_ = std::move(allowed);
  expiresAt_ = expiresAt;
  expiresAtUnixMS_ = expiresAtUnixMS;
  return base::Error();
}

bool Channel::expiredLocked() const { return !expiresAt_ || continuousClock_.Now() >= *expiresAt_; }

base::Result<Frame> Channel::Seal(std::string_view requestID, std::string_view category,
                                  std::int64_t deadlineUnixMS, base::ByteView plaintext) {
  std::lock_guard lock(mu_);
  if (!closed_ && expiredLocked()) {
    closeLocked();
    return base::Fail(ErrSessionExpired);
  }
  if (!closed_ && sendSequence_ >= kMaxFrameSequence) {
    closeLocked();
    return base::Fail(ErrFrameLimit);
  }
  if (closed_ || !boundedID(requestID) || !validCategory(category) ||
      !allowed_.contains(category) || deadlineUnixMS <= 0 || plaintext.size() > kMaxFramePlaintext)
    return base::Fail(ErrOutboundFrame);

  Frame frame;
  RoutingMetadata& m = frame.metadata;
  m.version = kFrameVersion;
  m.profile = std::string(kFrameProfile);
  m.sessionID = sessionID_;
  m.requestID = std::string(requestID);
  m.direction = std::string(sendDirection_);
  m.sequence = sendSequence_;
  m.category = std::string(category);
  m.deadlineUnixMS = deadlineUnixMS;
  m.ciphertextLength = static_cast<std::int64_t>(plaintext.size() + kFrameTagSize);
  auto aad = canonicalAAD(m);
  if (!aad) return base::Fail(aad.error());
  base::Bytes sealed(plaintext.size() + kFrameTagSize);
  auto nonce = nonceFor(send_.noncePrefix.view(), sendSequence_);
  if (base::Error err = send_.aead->Seal(nonce, *aad, plaintext, sealed)) return base::Fail(err);
  ++sendSequence_;
  frame.ciphertext = base::EncodeBase64url(sealed);
  return frame;
}

base::Result<base::SecretBytes> Channel::Open(const Frame& frame) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrChannelClosed);
  auto refuse = [this](const base::Error& err) {
    closeLocked();
    return base::Fail(err);
  };
  if (expiredLocked()) return refuse(ErrSessionExpired);
  if (recvSequence_ >= kMaxFrameSequence) return refuse(ErrFrameLimit);
  const RoutingMetadata& m = frame.metadata;
  if (base::Error err = validateMetadata(m)) return refuse(err);
  if (!allowed_.contains(m.category) || m.sessionID != sessionID_ ||
      m.direction != recvDirection_ || m.sequence != recvSequence_)
    return refuse(ErrEndpointOrSequence);
  auto sealed = base::DecodeBase64urlStrict(frame.ciphertext, kMaxFrameCiphertext);
  if (!sealed || static_cast<std::int64_t>(sealed->size()) != m.ciphertextLength ||
      sealed->size() < kFrameTagSize)
    return refuse(ErrFrameCiphertext);
  auto aad = canonicalAAD(m);
  if (!aad) return refuse(aad.error());
  base::SecretBytes plaintext(sealed->size() - kFrameTagSize);
  auto nonce = nonceFor(recv_.noncePrefix.view(), recvSequence_);
  base::Error err = recv_.aead->Open(nonce, *aad, *sealed, plaintext.mutable_view());
  if (base::Is(err, base::crypto::ErrAeadAuthentication)) return refuse(ErrFrameAuthentication);
  if (err) return refuse(err);
  ++recvSequence_;
  return plaintext;
}

void Channel::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void Channel::closeLocked() {
  for (KeyMaterial* material : {&send_, &recv_}) {
    material->key.Clear();
    material->noncePrefix.Clear();
    material->aead.reset();  // wipes its key schedule
  }
  exporter_.Clear();
  allowed_.clear();
  expiresAt_.reset();
  expiresAtUnixMS_ = 0;
  closed_ = true;
}

}  // namespace e2ee
