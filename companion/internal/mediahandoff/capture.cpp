#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>

#include "companion/cspwire/json_writer.h"
#include "companion/internal/mediahandoff/mediahandoff.h"

namespace mediahandoff {

namespace {

constexpr std::int64_t kMinExpiryMillis = 15000;   // more than this after the registry time
constexpr std::int64_t kMaxExpiryMillis = 600000;  // at most this
constexpr std::size_t kMaxCredentialText = 512;

void wipe(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

bool hasCertificate(base::ByteView pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  // A refusal is an answer here, not an error for the thread's next TLS call.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

bool ValidOptions(std::string_view mode, base::ByteView rootsPEM) {
  static constexpr std::array<std::string_view, 5> kModes = {"auto", "auto-udp", "relay-tcp",
                                                             "relay-tls", "relay-udp"};
  bool known = false;
  for (std::string_view m : kModes) known = known || m == mode;
  if (!known || rootsPEM.size() > icehandoff::kMaxRootsPEM) return false;
  return rootsPEM.empty() || hasCertificate(rootsPEM);
}

base::SecretBytes EncodeCredentials(const turnaccess::Credentials& c) {
  std::string out;
  // One allocation: no unwiped copy of the password left by a regrowth.
  std::size_t bound = 128 + 6 * (c.NodeID.size() + c.Username.size() + c.Password.size());
  for (const std::string& u : c.URLs) bound += 6 * u.size() + 4;
  out.reserve(bound);
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("node_id");
  w.String(c.NodeID);
  w.Key("urls");
  w.StringArray(c.URLs);
  w.Key("username");
  w.String(c.Username);
  w.Key("password");
  w.String(c.Password.view());
  w.Key("expires_at_seconds");
  w.Int(c.ExpiresAtSeconds);
  w.Key("renew_after_seconds");
  w.Int(c.RenewAfterSeconds);
  w.EndObject();
  base::SecretBytes secret(base::AsBytes(out));
  wipe(out);
  return secret;
}

base::Result<Captured> Capture(const base::Context& ctx, std::shared_ptr<continuous::Clock> clock,
                               const continuous::WallTimeSource& registryTime,
                               std::string_view mode, const turnaccess::Credentials& credentials,
                               base::ByteView rootsPEM) {
  const auto fail = base::Fail(icehandoff::ErrParticipantUnavailable);
  if (!ValidOptions(mode, rootsPEM)) return fail;
  auto anchor = continuous::CaptureOwnedTime(ctx, clock, registryTime, std::chrono::seconds(600));
  if (!anchor) return fail;
  auto owned = continuous::NewOwnedTime(ctx, clock, *anchor);
  if (!owned) return fail;
  auto now = (*owned)->Now();
  if (!now) return fail;
  auto nowMillis = now->UnixMillis();
  if (!nowMillis) return fail;

  std::int64_t expiryMillis = 0, renewMillis = 0;
  if (__builtin_mul_overflow(credentials.ExpiresAtSeconds, 1000, &expiryMillis) ||
      __builtin_mul_overflow(credentials.RenewAfterSeconds, 1000, &renewMillis))
    return fail;
  const std::int64_t untilExpiry = base::SaturatingSub(expiryMillis, *nowMillis);
  if (untilExpiry <= kMinExpiryMillis || untilExpiry > kMaxExpiryMillis) return fail;
  if (credentials.RenewAfterSeconds <= 0 ||
      credentials.RenewAfterSeconds >= credentials.ExpiresAtSeconds)
    return fail;
  if (turnaccess::Descriptor{credentials.NodeID, credentials.URLs}.Validate()) return fail;
  const auto textOK = [](std::size_t n) { return n >= 1 && n <= kMaxCredentialText; };
  if (!textOK(credentials.Username.size()) || !textOK(credentials.Password.size())) return fail;

  base::SecretBytes encoded = EncodeCredentials(credentials);
  if (encoded.empty() || encoded.size() > icehandoff::kMaxCredentials || ctx.Done()) return fail;

  Captured out;
  out.RenewalDelay = std::max<base::Duration>(
      std::chrono::milliseconds(base::SaturatingSub(renewMillis, *nowMillis)),
      std::chrono::seconds(1));
  out.Participant.Mode = std::string(mode);
  out.Participant.Credentials = std::move(encoded);
  out.Participant.Time = *anchor;
  out.Participant.RootsPEM = base::ToBytes(rootsPEM);
  return out;
}

}  // namespace mediahandoff
