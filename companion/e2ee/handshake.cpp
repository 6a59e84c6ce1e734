#include "companion/e2ee/handshake.h"

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cspopaque/client.h"
#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/category.h"

namespace e2ee {
namespace {

constexpr std::size_t kServerNonceSize = 32;

bool bounded(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max;
}

bool versionConsistent(const Offer& o) {
  if (o.Version == 1)
    return o.Profile == kOfferProfileV1 && o.Suite == kOfferSuiteV1 && o.SessionLifetimeMS == 0;
  if (o.Version == 2)
    return o.Profile == kOfferProfileV2 && o.Suite == kOfferSuiteV2 && o.SessionLifetimeMS >= 1 &&
           o.SessionLifetimeMS <= kMaxSessionLifetimeMS;
  return false;
}

// A product release text: empty, or base64url of at most 8192 bytes.
bool validRelease(std::string_view text) {
  return text.empty() || base::DecodeBase64urlStrict(text, kMaxProductReleaseSize).has_value();
}

}  // namespace

struct ServerStartAccess {
  static ServerHandshake Make(cspopaque::Server server, HandshakeBinding binding,
                              const Offer& offer, cspopaque::ServerOutput output,
                              const Clocks& clocks) {
    ServerHandshake h;
    h.server_.emplace(std::move(server));
    h.binding_ = std::move(binding);
    h.offer_ = offer;
    h.pending_.emplace(std::move(output));
    h.clocks_ = clocks;
    return h;
  }
};

base::Result<base::Bytes> decodeBounded(std::string_view text, std::size_t n) {
  if (text.empty() || text.size() > 2 * n) return base::Fail(ErrBoundedValue);
  auto decoded = base::DecodeBase64urlStrict(text, n);
  if (!decoded || decoded->empty()) return base::Fail(ErrBoundedValue);
  return std::move(*decoded);
}

base::Result<base::Bytes> decodeExact(std::string_view text, std::size_t n) {
  auto decoded = base::DecodeBase64urlStrict(text, n);
  if (!decoded || decoded->size() != n) return base::Fail(ErrFixedSizeValue);
  return std::move(*decoded);
}

void HandshakeBinding::Wipe() {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(json.data()), json.size()));
  json.clear();
  base::Wipe(transcriptHash);
}

base::Result<HandshakeBinding> handshakeBinding(base::ByteView clientNonce,
                                                std::string_view clientProductRelease,
                                                const Offer& offer, base::WallClock& wallClock) {
  if (!versionConsistent(offer) || !validOfferBinding(offer.Binding) ||
      offer.CompanionKeyID != offer.Binding.EndpointID || !bounded(offer.SessionID, 1, 128) ||
      !bounded(offer.CompanionKeyID, 1, 128) || offer.ExpiresAtUnixMS <= 0 ||
      offer.PasswordGeneration == 0 || clientNonce.size() != kClientNonceSize ||
      offer.CapabilityCategories.empty())
    return base::Fail(ErrInvalidOffer);
  if (offer.Version == 1) {
    auto now = wallClock.Now().UnixMillis();
    if (!now) return base::Fail(now.error());
    if (offer.ExpiresAtUnixMS <= *now) return base::Fail(ErrOfferExpired);
  }
  if (auto nonce = decodeExact(offer.ServerNonce, kServerNonceSize); !nonce)
    return base::Fail(nonce.error());
  auto credential = base::DecodeBase64urlStrict(offer.CredentialID, 128);
  if (!credential || credential->size() < 16) return base::Fail(ErrCredentialIdentifier);
  for (const std::string& category : offer.CapabilityCategories)
    if (!validCategory(category)) return base::Fail(ErrHandshakeCategory);
  if (!validRelease(offer.ProductRelease)) return base::Fail(ErrServerRelease);
  if (!validRelease(clientProductRelease)) return base::Fail(ErrClientRelease);

  HandshakeBinding out;
  cspwire::JSONWriter w(out.json);
  w.BeginObject();
  w.Key("offer");
  writeOffer(w, offer);
  w.Key("client_nonce");
  w.String(base::EncodeBase64url(clientNonce));
  if (!clientProductRelease.empty()) {
    w.Key("client_product_release");
    w.String(clientProductRelease);
  }
  w.EndObject();
  out.transcriptHash = base::crypto::Sha512(base::AsBytes(out.json));
  return out;
}

base::Result<cspopaque::Configuration> configurationForSuite(std::string_view suite,
                                                             std::string_view bindingJSON) {
  base::Bytes context;
  context.reserve(suite.size() + 1 + bindingJSON.size());
  context.insert(context.end(), suite.begin(), suite.end());
  context.push_back(0);
  context.insert(context.end(), bindingJSON.begin(), bindingJSON.end());
  return cspopaque::Configuration::MakeStretched(context);
}

base::Error bindOfferChannel(Channel& channel, const Offer& offer) {
  if (offer.Version == 2)
    return channel.BindSessionForDuration(offer.SessionID, offer.CapabilityCategories,
                                          std::chrono::milliseconds(offer.SessionLifetimeMS));
  return channel.BindSession(offer.SessionID, offer.CapabilityCategories, offer.ExpiresAtUnixMS);
}

base::Result<ServerStart> StartServer(const Credentials* credentials, std::string_view clientNonce,
                                      std::string_view ke1, std::string_view clientProductRelease,
                                      const Offer& offer, const Clocks& clocks,
                                      base::Random& random) {
  if (!credentials) return base::Fail(ErrCredentialsRequired);
  if (!serverAdmissionCurrent(offer, *clocks.wall)) return base::Fail(ErrOfferExpired);
  auto credential = base::DecodeBase64urlStrict(offer.CredentialID, 128);
  if (!credential || credential->size() != credentials->CredentialID.size() ||
      !base::crypto::ConstantTimeEqual(*credential, credentials->CredentialID))
    return base::Fail(ErrCredentialBinding);
  auto nonce = decodeExact(clientNonce, kClientNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  auto binding = handshakeBinding(*nonce, clientProductRelease, offer, *clocks.wall);
  if (!binding) return base::Fail(binding.error());

  auto config = configurationForSuite(offer.Suite, binding->json);
  if (!config) return base::Fail(config.error());
  cspopaque::Server server(std::move(*config));
  auto material = decodeServerKeyMaterial(*credentials);
  if (!material) return base::Fail(material.error());
  if (base::Error err = server.SetKeyMaterial(std::move(*material))) return base::Fail(err);

  base::Bytes recordBytes = credentials->RegistrationRecord;
  if (recordBytes.empty()) {
    auto fake = cspopaque::FakeRegistrationRecord(random);
    if (!fake) return base::Fail(fake.error());
    recordBytes = std::move(*fake);
  }
  auto record = cspopaque::ParseRegistrationRecord(recordBytes);
  if (!record) return base::Fail(record.error());

  auto ke1Bytes = base::DecodeBase64urlStrict(ke1, kMaxHandshakeMessage);
  if (!ke1Bytes || ke1Bytes->empty()) return base::Fail(ErrAuthentication);
  auto parsed = cspopaque::ParseKE1(*ke1Bytes);
  if (!parsed) return base::Fail(ErrAuthentication);
  auto ke2 = server.GenerateKE2(*parsed, *record, credentials->CredentialID,
                                credentials->ClientIdentity, random);
  if (!ke2) return base::Fail(ErrAuthentication);

  ServerStart out;
  out.ke2 = base::EncodeBase64url(ke2->ke2);
  out.handshake = ServerStartAccess::Make(std::move(server), std::move(*binding), offer,
                                          std::move(ke2->output), clocks);
  return out;
}

ServerHandshake::ServerHandshake(ServerHandshake&& other) noexcept
    : server_(std::move(other.server_)),
      binding_(std::move(other.binding_)),
      offer_(std::move(other.offer_)),
      pending_(std::move(other.pending_)),
      clocks_(other.clocks_) {
  other.server_.reset();
  other.pending_.reset();
  other.binding_.json.clear();
}

ServerHandshake& ServerHandshake::operator=(ServerHandshake&& other) noexcept {
  if (this != &other) {
    Abort();
    server_ = std::move(other.server_);
    binding_ = std::move(other.binding_);
    offer_ = std::move(other.offer_);
    pending_ = std::move(other.pending_);
    clocks_ = other.clocks_;
    other.server_.reset();
    other.pending_.reset();
    other.binding_.json.clear();
  }
  return *this;
}

void ServerHandshake::Abort() {
  if (pending_) {
    pending_->Wipe();
    pending_.reset();
  }
  server_.reset();
  binding_.Wipe();
}

base::Result<std::unique_ptr<Channel>> ServerHandshake::Finish(std::string_view ke3) {
  if (!server_ || !pending_) return base::Fail(ErrHandshakeUnavailable);
  if (!serverAdmissionCurrent(offer_, *clocks_.wall)) {
    Abort();
    return base::Fail(ErrHandshakeExpired);
  }
  auto ke3Bytes = decodeBounded(ke3, kMaxHandshakeMessage);
  if (!ke3Bytes) return base::Fail(ke3Bytes.error());
  auto parsed = cspopaque::ParseKE3(*ke3Bytes);
  base::Result<base::SecretBytes> secret = base::Fail(ErrAuthentication);
  if (parsed) secret = cspopaque::Server::Finish(*parsed, *pending_);
  pending_->Wipe();
  pending_.reset();
  server_.reset();
  if (!secret) {
    binding_.Wipe();
    return base::Fail(ErrAuthentication);
  }
  auto channel = deriveChannel(secret->view(), binding_.transcriptHash, /*controllerSide=*/false,
                               *clocks_.continuous, *clocks_.wall);
  secret->Clear();
  binding_.Wipe();
  if (!channel) return base::Fail(channel.error());
  if (base::Error err = bindOfferChannel(**channel, offer_)) return base::Fail(err);
  return std::move(*channel);
}

}  // namespace e2ee
