#include "companion/cspidentity/account_document.h"

#include <map>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspwire/fields.h"
#include "companion/cspwire/json.h"

namespace cspidentity {
namespace {

constexpr std::size_t kMaxHeaderBytes = 2048;
constexpr std::size_t kMaxAudienceBytes = 128;
constexpr std::uint64_t kMaxExpSeconds = 9223372036854775;
constexpr std::size_t kUnknownTypeLimit = 49152;

struct Header {
  std::string alg, kid, typ;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Header::alg>("alg"),
                                cspwire::JSONMember<&Header::kid>("kid"),
                                cspwire::JSONMember<&Header::typ>("typ"));
  }
};

template <typename T>
struct OneValue {
  T v{};
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&OneValue::v>("v"));
  }
};

// A raw JSON value read as a string (only a JSON string qualifies).
std::optional<std::string> AsString(const cspwire::JSONRaw& raw) {
  if (raw.Text.empty() || raw.Text.front() != '"') return std::nullopt;
  OneValue<std::string> one;
  std::string wrapped = "{\"v\":" + raw.Text + "}";
  if (cspwire::DecodeJSONObject(wrapped, wrapped.size(), one)) return std::nullopt;
  return one.v;
}

// A raw JSON value read as an unsigned 64-bit integer.
std::optional<std::uint64_t> AsUint(const cspwire::JSONRaw& raw) {
  if (raw.Text.empty() || raw.Text.front() < '0' || raw.Text.front() > '9') return std::nullopt;
  OneValue<std::uint64_t> one;
  std::string wrapped = "{\"v\":" + raw.Text + "}";
  if (cspwire::DecodeJSONObject(wrapped, wrapped.size(), one)) return std::nullopt;
  return one.v;
}

// Strict unpadded base64url of at most `limit` bytes; longer texts are refused
// before decoding.
std::optional<base::Bytes> Segment(std::string_view text, std::size_t limit) {
  if (text.size() > 2 * limit) return std::nullopt;
  return base::DecodeBase64urlStrict(text, limit);
}

}  // namespace

std::optional<AccountDocumentLimits> accountDocumentLimits(std::string_view typ) {
  if (typ == "telvora-presentation+jwt") return AccountDocumentLimits{32768, 2678400};
  if (typ == "telvora-runtime-lease+jwt") return AccountDocumentLimits{4096, 900};
  if (typ == "telvora-runtime-reservation+jwt") return AccountDocumentLimits{49152, 900};
  if (typ == "telvora-service-grant+jwt") return AccountDocumentLimits{49152, 900};
  if (typ == "telvora-installation-runtime-lease+jwt") return AccountDocumentLimits{4096, 60};
  if (typ == "telvora-installation-runtime-reservation+jwt")
    return AccountDocumentLimits{4096, 120};
  if (typ == "telvora-installation-service-grant+jwt") return AccountDocumentLimits{8192, 60};
  if (typ == "telvora-registry-assignment+jwt") return AccountDocumentLimits{49152, 86400};
  if (typ == "telvora-registry-bootstrap+jwt") return AccountDocumentLimits{4096, 0};
  if (typ == "telvora-operator-challenge+jwt") return AccountDocumentLimits{4096, 900};
  return std::nullopt;
}

VerifiedAccountDocument& VerifiedAccountDocument::operator=(const VerifiedAccountDocument& other) {
  if (this == &other) return *this;
  wipe();
  raw_ = other.raw_;
  payload_ = other.payload_;
  entry_ = other.entry_;
  policy_ = other.policy_;
  typ_ = other.typ_;
  audience_ = other.audience_;
  iat_ = other.iat_;
  nbf_ = other.nbf_;
  exp_ = other.exp_;
  return *this;
}

VerifiedAccountDocument& VerifiedAccountDocument::operator=(
    VerifiedAccountDocument&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  raw_ = std::move(other.raw_);
  payload_ = std::move(other.payload_);
  entry_ = std::move(other.entry_);
  policy_ = std::move(other.policy_);
  typ_ = std::move(other.typ_);
  audience_ = std::move(other.audience_);
  iat_ = other.iat_;
  nbf_ = other.nbf_;
  exp_ = other.exp_;
  return *this;
}

VerifiedAccountDocument::~VerifiedAccountDocument() { wipe(); }

// Zeroes the held text and payload in place, so the buffers an assignment
// reuses or frees, or a destruction frees, hold none of the document.
void VerifiedAccountDocument::wipe() {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(raw_.data()), raw_.size()));
  base::Wipe(payload_);
}

std::optional<base::Bytes> VerifiedAccountDocument::Payload() const {
  if (payload_.empty()) return std::nullopt;
  return payload_;
}

std::string VerifiedAccountDocument::String() const {
  return "Telvora Account document [redacted]";
}

void PrintTo(const VerifiedAccountDocument& document, std::ostream* os) {
  *os << document.String();
}

base::Error VerifiedAccountDocument::RequireCurrentAt(std::uint64_t nowMS) const {
  if (raw_.empty() || payload_.empty() || nowMS > cspwire::kMaxProtocolTime || exp_ == 0)
    return ErrAccountAuthority;
  const std::uint64_t nowS = nowMS / 1000;
  if (nbf_ > nowS || iat_ > nowS || nowS >= exp_) return ErrAccountAuthority;
  auto found = policy_.key(base::EncodeBase64url(entry_.KeyID), typ_, nowMS);
  if (!found || !base::crypto::ConstantTimeEqual(found->PublicKey, entry_.PublicKey) ||
      found->NotAfterMS / 1000 < exp_)
    return ErrAccountAuthority;
  return {};
}

base::Result<VerifiedAccountDocument> VerifyAccountDocument(const AccountVerificationPolicy& policy,
                                                            std::string_view compact,
                                                            std::string_view expectedType,
                                                            std::string_view expectedAudience,
                                                            std::uint64_t nowMS) {
  const auto rejected = base::Fail(ErrAccountAuthority);
  auto limits = accountDocumentLimits(expectedType);
  const std::size_t limit = limits ? limits->maxBytes : kUnknownTypeLimit;
  if (compact.empty() || compact.size() > limit || expectedAudience.empty() ||
      expectedAudience.size() > kMaxAudienceBytes || !limits)
    return rejected;

  std::size_t first = compact.find('.');
  if (first == std::string_view::npos) return rejected;
  std::size_t second = compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
    return rejected;
  std::string_view headerText = compact.substr(0, first);
  std::string_view payloadText = compact.substr(first + 1, second - first - 1);
  std::string_view signatureText = compact.substr(second + 1);
  auto header = Segment(headerText, kMaxHeaderBytes);
  auto payload = Segment(payloadText, limit);
  auto signature = Segment(signatureText, 64);
  if (!header || !payload || payload->empty() || !signature) return rejected;

  Header h;
  if (cspwire::RequireJSONObjectFields(base::AsString(*header), kMaxHeaderBytes,
                                       {"alg", "kid", "typ"}) ||
      cspwire::DecodeJSONObject(*header, kMaxHeaderBytes, h))
    return rejected;
  if (h.alg != "EdDSA" || h.typ != expectedType) return rejected;
  auto entry = policy.key(h.kid, expectedType, nowMS);
  if (!entry || signature->size() != 64) return rejected;
  // The signing input is the two segments exactly as sent.
  std::string_view signingInput = compact.substr(0, second);
  if (!base::crypto::Ed25519Verify(entry->PublicKey, base::AsBytes(signingInput), *signature))
    return rejected;

  std::map<std::string, cspwire::JSONRaw> claims;
  if (cspwire::DecodeJSONObject(*payload, limit, claims)) return rejected;
  auto claim = [&](const char* name) -> const cspwire::JSONRaw* {
    auto it = claims.find(name);
    return it == claims.end() ? nullptr : &it->second;
  };
  const cspwire::JSONRaw *iss = claim("iss"), *aud = claim("aud"), *iat = claim("iat"),
                         *nbf = claim("nbf"), *exp = claim("exp");
  if (!iss || !aud || !iat || !nbf || !exp) return rejected;
  auto issuer = AsString(*iss);
  auto audience = AsString(*aud);
  auto iatV = AsUint(*iat), nbfV = AsUint(*nbf), expV = AsUint(*exp);
  if (!issuer || *issuer != entry->Issuer || !audience || *audience != expectedAudience || !iatV ||
      !nbfV || !expV)
    return rejected;
  if (*iatV == 0 || *nbfV < *iatV || *expV <= *nbfV || *expV > kMaxExpSeconds) return rejected;
  const std::uint64_t keyStartS = entry->NotBeforeMS / 1000 + (entry->NotBeforeMS % 1000 != 0);
  if (*iatV < keyStartS) return rejected;
  if (limits->maxLifetimeSeconds != 0 && *expV - *iatV > limits->maxLifetimeSeconds)
    return rejected;

  VerifiedAccountDocument doc;
  doc.raw_ = std::string(compact);
  doc.payload_ = std::move(*payload);
  doc.entry_ = std::move(*entry);
  doc.policy_ = policy;
  doc.typ_ = std::string(expectedType);
  doc.audience_ = std::string(expectedAudience);
  doc.iat_ = *iatV;
  doc.nbf_ = *nbfV;
  doc.exp_ = *expV;
  if (doc.RequireCurrentAt(nowMS)) return rejected;
  return doc;
}

}  // namespace cspidentity
