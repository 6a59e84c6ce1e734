#include "companion/cspbootstrap/exchange.h"

#include "base/encoding.h"
#include "base/random.h"
#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/messages.h"

namespace cspbootstrap {

std::string newSessionID(std::string_view prefix) {
  base::Bytes random = base::SystemRandom().Draw(16);
  std::string id = std::string(prefix) + base::ToHex(random);
  base::Wipe(random);
  return id;
}

base::Result<e2ee::Offer> newBootstrapOffer(std::string_view sessionID, std::string_view computerID,
                                            base::ByteView credentialID,
                                            const e2ee::OfferBinding& binding,
                                            std::string_view releaseEnvelope,
                                            const Clocks& clocks) {
  std::shared_ptr<continuous::Clock> limit = clocks.limit;
  if (!limit) {
    auto system = continuous::NewSystemClock();
    if (!system) return base::Fail(system.error());
    limit = std::move(*system);
  }
  auto offer = e2ee::newRelativeOffer(sessionID, computerID, credentialID, 1, kOfferAdmission,
                                      binding, {std::string(kBootstrapCategory)}, kOfferSession,
                                      base::SystemRandom(), std::move(limit), *clocks.wall);
  if (!offer) return offer;
  offer->ProductRelease = std::string(releaseEnvelope);
  return offer;
}

std::string encodeIdentityObject(const cspidentity::Binding& b,
                                 std::optional<std::int64_t> utcUnixMS) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("companion");
  w.BeginObject();
  w.Key("Domain");
  w.String(b.Domain);
  w.Key("Realm");
  w.String(b.Realm.text());
  w.Key("Kind");
  w.String(b.Kind);
  w.Key("PublicID");
  w.Uint(b.PublicID.value());
  w.Key("DisplayName");
  w.String(b.DisplayName);
  w.Key("IdentityKey");
  w.String(base::EncodeBase64(b.IdentityKey.view()));
  w.Key("Fingerprint");
  w.String(base::EncodeBase64(b.Fingerprint.view()));
  w.Key("Generation");
  w.Uint(b.Generation);
  w.Key("RegisteredAtMS");
  w.Uint(b.RegisteredAtMS);
  w.EndObject();
  if (utcUnixMS) {
    w.Key("utc_unix_ms");
    w.Int(*utcUnixMS);
    w.Key("utc_reference_expires_ms");
    w.Int(*utcUnixMS + kReferenceLifetimeMS);
  }
  w.EndObject();
  return out;
}

base::Result<OpenedRequest> readRequest(const base::Context& ctx, framedrelay::Connection& conn,
                                        e2ee::Channel& channel) {
  auto text = conn.ReadSecureFrame(ctx);
  if (!text) return base::Fail(text.error());
  auto frame = e2ee::ParseFrame(*text);
  if (!frame) return base::Fail(frame.error());
  auto plaintext = channel.Open(*frame);
  if (!plaintext) return base::Fail(plaintext.error());
  return OpenedRequest{frame->metadata, std::move(*plaintext)};
}

base::Error writeAnswer(const base::Context& ctx, framedrelay::Connection& conn,
                        e2ee::Channel& channel, std::string_view requestID,
                        std::int64_t deadlineUnixMS, base::ByteView plaintext) {
  auto sealed = channel.Seal(requestID, kBootstrapCategory, deadlineUnixMS, plaintext);
  if (!sealed) return sealed.error();
  return conn.WriteSecureFrame(ctx, e2ee::MarshalFrame(*sealed));
}

}  // namespace cspbootstrap
