#include "companion/e2ee/messages.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"

namespace e2ee {
namespace {

struct HelloJSON {
  std::string client_nonce;
  std::string ke1;
  std::string product_release;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = HelloJSON;
    return cspwire::JSONMembers(JSONMember<&S::client_nonce>("client_nonce"),
                                JSONMember<&S::ke1>("ke1"),
                                JSONMember<&S::product_release>("product_release"));
  }
};

struct ServerHelloJSON {
  std::string ke2;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&ServerHelloJSON::ke2>("ke2"));
  }
};

struct FinishJSON {
  std::string ke3;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&FinishJSON::ke3>("ke3"));
  }
};

struct OfferJSON {
  std::int64_t version = 0;
  std::string profile, suite, session_id, credential_id;
  std::uint64_t password_generation = 0, native_sequence_base = 0;
  std::string server_nonce, companion_key_id;
  std::vector<std::string> capability_categories;
  std::string product_release;
  std::int64_t expires_at_unix_ms = 0, session_lifetime_ms = 0;
  std::string endpoint_type, endpoint_id, locator, relay_realm_digest, route_binding;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = OfferJSON;
    return cspwire::JSONMembers(
        JSONMember<&S::version>("version"), JSONMember<&S::profile>("profile"),
        JSONMember<&S::suite>("suite"), JSONMember<&S::session_id>("session_id"),
        JSONMember<&S::credential_id>("credential_id"),
        JSONMember<&S::password_generation>("password_generation"),
        JSONMember<&S::native_sequence_base>("native_sequence_base"),
        JSONMember<&S::server_nonce>("server_nonce"),
        JSONMember<&S::companion_key_id>("companion_key_id"),
        JSONMember<&S::capability_categories>("capability_categories"),
        JSONMember<&S::product_release>("product_release"),
        JSONMember<&S::expires_at_unix_ms>("expires_at_unix_ms"),
        JSONMember<&S::session_lifetime_ms>("session_lifetime_ms"),
        JSONMember<&S::endpoint_type>("endpoint_type"), JSONMember<&S::endpoint_id>("endpoint_id"),
        JSONMember<&S::locator>("locator"),
        JSONMember<&S::relay_realm_digest>("relay_realm_digest"),
        JSONMember<&S::route_binding>("route_binding"));
  }
};

struct FrameJSON {
  std::int64_t version = 0;
  std::string profile, session_id, request_id, direction;
  std::uint64_t sequence = 0;
  std::string category;
  std::int64_t deadline_unix_ms = 0, ciphertext_length = 0;
  std::string ciphertext;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = FrameJSON;
    return cspwire::JSONMembers(
        JSONMember<&S::version>("version"), JSONMember<&S::profile>("profile"),
        JSONMember<&S::session_id>("session_id"), JSONMember<&S::request_id>("request_id"),
        JSONMember<&S::direction>("direction"), JSONMember<&S::sequence>("sequence"),
        JSONMember<&S::category>("category"), JSONMember<&S::deadline_unix_ms>("deadline_unix_ms"),
        JSONMember<&S::ciphertext_length>("ciphertext_length"),
        JSONMember<&S::ciphertext>("ciphertext"));
  }
};

template <typename T>
base::Result<T> decode(std::string_view json, std::size_t maximum,
                       std::initializer_list<std::string_view> required) {
  T out;
  if (cspwire::DecodeJSONObject(json, maximum, out)) return base::Fail(ErrMessageRejected);
  if (required.size() != 0 && cspwire::RequireJSONObjectFields(json, maximum, required))
    return base::Fail(ErrMessageRejected);
  return out;
}

std::string single(std::string_view name, std::string_view value) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key(name);
  w.String(value);
  w.EndObject();
  return out;
}

}  // namespace

std::string MarshalClientHello(const ClientHello& hello) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("client_nonce");
  w.String(hello.ClientNonce);
  w.Key("ke1");
  w.String(hello.KE1);
  if (!hello.ProductRelease.empty()) {
    w.Key("product_release");
    w.String(hello.ProductRelease);
  }
  w.EndObject();
  return out;
}

std::string MarshalServerHello(const ServerHello& hello) { return single("ke2", hello.KE2); }
std::string MarshalClientFinish(const ClientFinish& finish) { return single("ke3", finish.KE3); }

base::Result<ClientHello> ParseClientHello(std::string_view json) {
  auto h = decode<HelloJSON>(json, kMaxMessageText, {});
  if (!h) return base::Fail(h.error());
  if (h->client_nonce.empty() || h->ke1.empty()) return base::Fail(ErrMessageRejected);
  return ClientHello{std::move(h->client_nonce), std::move(h->ke1), std::move(h->product_release)};
}

base::Result<ServerHello> ParseServerHello(std::string_view json) {
  auto h = decode<ServerHelloJSON>(json, kMaxMessageText, {"ke2"});
  if (!h) return base::Fail(h.error());
  return ServerHello{std::move(h->ke2)};
}

base::Result<ClientFinish> ParseClientFinish(std::string_view json) {
  auto f = decode<FinishJSON>(json, kMaxMessageText, {"ke3"});
  if (!f) return base::Fail(f.error());
  return ClientFinish{std::move(f->ke3)};
}

base::Result<Offer> ParseOffer(std::string_view json) {
  auto o = decode<OfferJSON>(json, kMaxOfferText, {});
  if (!o) return base::Fail(o.error());
  Offer offer;
  offer.Version = o->version;
  offer.Profile = std::move(o->profile);
  offer.Suite = std::move(o->suite);
  offer.SessionID = std::move(o->session_id);
  offer.CredentialID = std::move(o->credential_id);
  offer.PasswordGeneration = o->password_generation;
  offer.NativeSequenceBase = o->native_sequence_base;
  offer.ServerNonce = std::move(o->server_nonce);
  offer.CompanionKeyID = std::move(o->companion_key_id);
  offer.CapabilityCategories = std::move(o->capability_categories);
  offer.ProductRelease = std::move(o->product_release);
  offer.ExpiresAtUnixMS = o->expires_at_unix_ms;
  offer.SessionLifetimeMS = o->session_lifetime_ms;
  offer.Binding =
      OfferBinding{std::move(o->endpoint_type), std::move(o->endpoint_id), std::move(o->locator),
                   std::move(o->relay_realm_digest), std::move(o->route_binding)};
  // What we read must be what was written: a text that does not re-encode
  // byte for byte would give the two ends different handshake bindings.
  if (MarshalOffer(offer) != json) return base::Fail(ErrMessageRejected);
  return offer;
}

base::Result<Frame> ParseFrame(std::string_view json) {
  auto f =
      decode<FrameJSON>(json, kMaxFrameText,
                        {"version", "profile", "session_id", "request_id", "direction", "sequence",
                         "category", "deadline_unix_ms", "ciphertext_length", "ciphertext"});
  if (!f) return base::Fail(f.error());
  Frame frame;
  frame.metadata = RoutingMetadata{f->version,    f->profile,          f->session_id,
                                   f->request_id, f->direction,        f->sequence,
                                   f->category,   f->deadline_unix_ms, f->ciphertext_length};
  frame.ciphertext = std::move(f->ciphertext);
  return frame;
}

}  // namespace e2ee
