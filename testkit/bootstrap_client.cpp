#include "testkit/bootstrap_client.h"

#include <sys/socket.h>

#include "base/encoding.h"
#include "base/random.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspwire/json.h"
#include "companion/e2ee/handshake.h"
#include "companion/e2ee/identifiers.h"
#include "companion/e2ee/messages.h"
#include "companion/framedrelay/dial.h"
#include "testkit/opaque_client.h"

namespace testkit {

struct BootstrapClient::Opaque {
  base::Bytes nonce;
  e2ee::HandshakeBinding binding;
  std::unique_ptr<OpaqueClient> client;
};

BootstrapClient::~BootstrapClient() {
  if (channel_) channel_->Close();
  if (opaque_) opaque_->binding.Wipe();
}

base::Result<std::unique_ptr<BootstrapClient>> BootstrapClient::ReadOffer(
    const base::Context& ctx, std::unique_ptr<framedrelay::Connection> conn,
    BootstrapClientOptions options) {
  std::unique_ptr<BootstrapClient> c(new BootstrapClient());
  c->options_ = std::move(options);
  c->conn_ = std::move(conn);
  auto text = c->conn_->ReadPayload(ctx, framedrelay::kKindOffer);
  if (!text) return base::Fail(text.error());
  auto offer = e2ee::ParseOffer(*text);
  if (!offer) return base::Fail(offer.error());
  c->offer_ = std::move(*offer);
  const auto& o = c->offer_;
  auto expected = e2ee::NewOfferBinding(c->options_.realm, "companion", c->options_.computerID,
                                        c->options_.computerID, c->options_.routeHandle);
  if (!expected) return base::Fail(expected.error());
  auto got = o.Binding;
  if (c->options_.locator.empty()) got.Locator = expected->Locator;
  if (o.Version != 2 || o.Profile != e2ee::kOfferProfileV2 || !(got == *expected) ||
      o.CompanionKeyID != c->options_.computerID ||
      o.CapabilityCategories != std::vector<std::string>{"bootstrap"})
    return base::Fail(ErrBootstrapOffer);
  return c;
}

base::Error BootstrapClient::SendHello(const base::Context& ctx) {
  opaque_ = std::make_unique<Opaque>();
  opaque_->nonce = base::SystemRandom().Draw(e2ee::kClientNonceSize);
  auto binding =
      e2ee::handshakeBinding(opaque_->nonce, options_.productRelease, offer_, *options_.wall);
  if (!binding) return binding.error();
  opaque_->binding = std::move(*binding);
  base::Bytes context(offer_.Suite.begin(), offer_.Suite.end());
  context.push_back(0);
  context.insert(context.end(), opaque_->binding.json.begin(), opaque_->binding.json.end());
  const auto ids = e2ee::DeriveIdentities(offer_.SessionID, options_.computerID);
  opaque_->client = std::make_unique<OpaqueClient>(
      base::AsBytes(options_.password), base::AsBytes(ids.clientIdentity),
      base::AsBytes(ids.companionIdentity), context, base::SystemRandom(),
      cspopaque::KsfId::kArgon2id);
  auto ke1 = opaque_->client->KE1();
  if (!ke1) return ke1.error();
  e2ee::ClientHello hello{base::EncodeBase64url(opaque_->nonce), base::EncodeBase64url(*ke1),
                          options_.productRelease};
  return conn_->Write(ctx, framedrelay::kKindClientHello, e2ee::MarshalClientHello(hello));
}

base::Error BootstrapClient::Finish(const base::Context& ctx) {
  auto text = conn_->ReadPayload(ctx, framedrelay::kKindServerHello);
  if (!text) return text.error();
  auto hello = e2ee::ParseServerHello(*text);
  if (!hello) return hello.error();
  auto ke2 = e2ee::decodeBounded(hello->KE2, e2ee::kMaxHandshakeMessage);
  if (!ke2) return ke2.error();
  if (options_.guessPassword) {
    base::Bytes ke3 = opaque_->client->GuessedKE3();
    return conn_->Write(ctx, framedrelay::kKindClientFinish,
                        e2ee::MarshalClientFinish({base::EncodeBase64url(ke3)}));
  }
  auto login = opaque_->client->KE3(*ke2);
  if (!login) return login.error();
  if (base::Error err =
          conn_->Write(ctx, framedrelay::kKindClientFinish,
                       e2ee::MarshalClientFinish({base::EncodeBase64url(login->ke3)})))
    return err;
  auto channel = e2ee::deriveChannel(login->sessionKey.view(), opaque_->binding.transcriptHash,
                                     /*controllerSide=*/true, *options_.continuous, *options_.wall);
  if (!channel) return channel.error();
  channel_ = std::move(*channel);
  return e2ee::bindOfferChannel(*channel_, offer_);
}

base::Result<std::unique_ptr<BootstrapClient>> BootstrapClient::Handshake(
    const base::Context& ctx, std::unique_ptr<framedrelay::Connection> conn,
    BootstrapClientOptions options) {
  auto c = ReadOffer(ctx, std::move(conn), std::move(options));
  if (!c) return c;
  if (base::Error err = (*c)->SendHello(ctx)) return base::Fail(err);
  if (base::Error err = (*c)->Finish(ctx)) return base::Fail(err);
  return c;
}

base::Error BootstrapClient::Send(const base::Context& ctx, std::string_view requestID,
                                  std::string_view plaintext, std::int64_t deadlineUnixMS) {
  if (!channel_) return e2ee::ErrChannelClosed;
  if (deadlineUnixMS == 0) deadlineUnixMS = offer_.ExpiresAtUnixMS;
  auto frame = channel_->Seal(requestID, "bootstrap", deadlineUnixMS, base::AsBytes(plaintext));
  if (!frame) return frame.error();
  return conn_->WriteSecureFrame(ctx, e2ee::MarshalFrame(*frame));
}

base::Result<BootstrapClient::Answer> BootstrapClient::Read(const base::Context& ctx) {
  if (!channel_) return base::Fail(e2ee::ErrChannelClosed);
  auto text = conn_->ReadSecureFrame(ctx);
  if (!text) return base::Fail(text.error());
  auto frame = e2ee::ParseFrame(*text);
  if (!frame) return base::Fail(frame.error());
  auto plaintext = channel_->Open(*frame);
  if (!plaintext) return base::Fail(plaintext.error());
  return Answer{frame->metadata, std::string(base::AsString(plaintext->view()))};
}

base::Result<std::unique_ptr<framedrelay::Connection>> DialBootstrapController(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    std::string_view locator, const cspproductadmission::Admission* admission) {
  if (!locator.empty())
    return framedrelay::DialLocatedControllerWithProductAdmission(ctx, relayAddress, routeHandle,
                                                                  locator, 0, admission);
  return framedrelay::DialWithProductAdmission(ctx, relayAddress, "controller", routeHandle, 0,
                                               admission);
}

base::Result<std::unique_ptr<framedrelay::Connection>> DirectBootstrapConnection(
    std::unique_ptr<cspcarrier::Conn> stream) {
  const std::uint8_t byte = kBootstrapByte;
  if (!stream) return base::Fail(framedrelay::ErrDirectBound);
  if (auto r = stream->Write(base::ByteView(&byte, 1)); r.err) return base::Fail(r.err);
  return framedrelay::WrapDirect(std::move(stream), 0);
}

namespace {

struct IdentityBindingJSON {
  std::string Domain, Realm, Kind, DisplayName, IdentityKey, Fingerprint;
  std::uint32_t PublicID = 0;
  std::uint64_t Generation = 0, RegisteredAtMS = 0;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = IdentityBindingJSON;
    return cspwire::JSONMembers(
        JSONMember<&S::Domain>("Domain"), JSONMember<&S::Realm>("Realm"),
        JSONMember<&S::Kind>("Kind"), JSONMember<&S::PublicID>("PublicID"),
        JSONMember<&S::DisplayName>("DisplayName"), JSONMember<&S::IdentityKey>("IdentityKey"),
        JSONMember<&S::Fingerprint>("Fingerprint"), JSONMember<&S::Generation>("Generation"),
        JSONMember<&S::RegisteredAtMS>("RegisteredAtMS"));
  }
};

struct IdentityObjectJSON {
  IdentityBindingJSON companion;
  std::int64_t utc_unix_ms = 0;
  std::int64_t utc_reference_expires_ms = 0;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = IdentityObjectJSON;
    return cspwire::JSONMembers(
        JSONMember<&S::companion>("companion"), JSONMember<&S::utc_unix_ms>("utc_unix_ms"),
        JSONMember<&S::utc_reference_expires_ms>("utc_reference_expires_ms"));
  }
};

}  // namespace

base::Result<cspidentity::Binding> CompanionOfIdentityObject(std::string_view plaintext) {
  IdentityObjectJSON o;
  if (base::Error err = cspwire::DecodeJSONObject(plaintext, 4096, o)) return base::Fail(err);
  const auto key = base::DecodeBase64Strict(o.companion.IdentityKey, 32);
  const auto fingerprint = base::DecodeBase64Strict(o.companion.Fingerprint, 32);
  if (!key || !fingerprint) return base::Fail(cspidentity::ErrBinding);
  cspidentity::Binding b;
  b.Domain = o.companion.Domain;
  b.Realm = cspidentity::Realm(o.companion.Realm);
  b.Kind = o.companion.Kind;
  b.PublicID = cspidentity::PublicID(o.companion.PublicID);
  b.DisplayName = o.companion.DisplayName;
  b.IdentityKey = base::NullableBytes(*key);
  b.Fingerprint = base::NullableBytes(*fingerprint);
  b.Generation = o.companion.Generation;
  b.RegisteredAtMS = o.companion.RegisteredAtMS;
  if (base::Error err = b.Validate()) return base::Fail(err);
  return b;
}

std::pair<std::unique_ptr<cspcarrier::Conn>, std::unique_ptr<cspcarrier::Conn>> ConnPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  auto a = cspcarrier::ConnFromSocket(platform::Fd(fds[0]));
  auto b = cspcarrier::ConnFromSocket(platform::Fd(fds[1]));
  if (!a || !b) return {};
  return {std::move(*a), std::move(*b)};
}

}  // namespace testkit
