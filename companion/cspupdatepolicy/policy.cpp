#include "companion/cspupdatepolicy/policy.h"

#include <algorithm>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"

namespace cspupdatepolicy {
namespace {

struct EnvelopeRecord {
  std::string format;
  std::string body;
  std::string signature;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&EnvelopeRecord::format>("format"),
                                cspwire::JSONMember<&EnvelopeRecord::body>("body"),
                                cspwire::JSONMember<&EnvelopeRecord::signature>("signature"));
  }
};

struct ProductRecord {
  std::string product;
  std::uint64_t minimum = 0;
  std::uint64_t recommended = 0;
  std::string latestURL;
  bool downloadUnavailable = false;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&ProductRecord::product>("product"),
        cspwire::JSONMember<&ProductRecord::minimum>("minimum_allowed_release"),
        cspwire::JSONMember<&ProductRecord::recommended>("recommended_release"),
        cspwire::JSONMember<&ProductRecord::latestURL>("latest_url"),
        cspwire::JSONMember<&ProductRecord::downloadUnavailable>("download_unavailable"));
  }
};

struct BodyRecord {
  std::string format;
  std::uint64_t revision = 0;
  std::string publishedAt;
  std::string refreshAfter;
  std::vector<ProductRecord> products;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&BodyRecord::format>("format"),
                                cspwire::JSONMember<&BodyRecord::revision>("revision"),
                                cspwire::JSONMember<&BodyRecord::publishedAt>("published_at"),
                                cspwire::JSONMember<&BodyRecord::refreshAfter>("refresh_after"),
                                cspwire::JSONMember<&BodyRecord::products>("products"));
  }
};

// Unpadded base64url of at most maxBytes bytes (1 or more), canonical: the
// text is no longer than the encoding of the maximum and encodes back to
// itself.
std::optional<base::Bytes> decodeCanonical64(std::string_view text, std::size_t maxBytes) {
  const std::size_t maxChars = (maxBytes * 4 + 2) / 3;
  if (text.empty() || text.size() > maxChars || text.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<base::Bytes> bytes = base::DecodeBase64urlStrict(text, maxBytes);
  if (!bytes || bytes->empty() || base::EncodeBase64url(*bytes) != text) {
    if (bytes) base::Wipe(*bytes);
    return std::nullopt;
  }
  return bytes;
}

bool validProduct(const Product& p) {
  if (!knownProduct(p.product) || p.minimumAllowedRelease == 0 ||
      p.recommendedRelease < p.minimumAllowedRelease || p.latestURL.size() > kMaxURLBytes) {
    return false;
  }
  if (p.downloadUnavailable) return p.latestURL.empty();
  return p.latestURL.starts_with("https://");
}

bool validBody(const Body& b) {
  if (b.format != kBodyFormat || b.revision == 0 || b.products.empty() ||
      b.products.size() > kMaxProducts) {
    return false;
  }
  const std::optional<std::int64_t> published = ParseTimeText(b.publishedAt);
  const std::optional<std::int64_t> refresh = ParseTimeText(b.refreshAfter);
  if (!published || !refresh || *refresh < *published) return false;
  for (std::size_t i = 0; i < b.products.size(); ++i) {
    if (!validProduct(b.products[i])) return false;
    if (i > 0 && !(b.products[i - 1].product < b.products[i].product)) return false;
  }
  return true;
}

base::Result<Body> decodeBody(std::string_view bytes) {
  BodyRecord r;
  if (cspwire::DecodeJSONObject(bytes, kMaxBodyBytes, r)) return base::Fail(ErrBody);
  Body b{r.format, r.revision, r.publishedAt, r.refreshAfter, {}};
  for (const ProductRecord& p : r.products) {
    b.products.push_back(
        Product{p.product, p.minimum, p.recommended, p.latestURL, p.downloadUnavailable});
  }
  if (EncodeBody(b) != bytes || !validBody(b)) return base::Fail(ErrBody);
  return b;
}

}  // namespace

bool knownProduct(std::string_view product) {
  return std::find(std::begin(kProducts), std::end(kProducts), product) != std::end(kProducts);
}

std::string EncodeBody(const Body& body) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("format");
  w.String(body.format);
  w.Key("revision");
  w.Uint(body.revision);
  w.Key("published_at");
  w.String(body.publishedAt);
  w.Key("refresh_after");
  w.String(body.refreshAfter);
  w.Key("products");
  w.BeginArray();
  for (const Product& p : body.products) {
    w.BeginObject();
    w.Key("product");
    w.String(p.product);
    w.Key("minimum_allowed_release");
    w.Uint(p.minimumAllowedRelease);
    w.Key("recommended_release");
    w.Uint(p.recommendedRelease);
    w.Key("latest_url");
    w.String(p.latestURL);
    if (p.downloadUnavailable) {
      w.Key("download_unavailable");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

std::string EncodeEnvelope(std::string_view format, std::string_view body64,
                           std::string_view signature64) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("format");
  w.String(format);
  w.Key("body");
  w.String(body64);
  w.Key("signature");
  w.String(signature64);
  w.EndObject();
  return out;
}

UpdateDecision UnknownDecision(std::uint64_t runningRelease) {
  return UpdateDecision{std::string(kUnknown), runningRelease, 0, 0, ""};
}

UpdateDecision Verified::Decision(std::string_view product, std::uint64_t runningRelease) const {
  if (!knownProduct(product) || runningRelease == 0 || body.revision == 0) {
    return UnknownDecision(runningRelease);
  }
  const auto it =
      std::lower_bound(body.products.begin(), body.products.end(), product,
                       [](const Product& p, std::string_view name) { return p.product < name; });
  if (it == body.products.end() || it->product != product) return UnknownDecision(runningRelease);
  std::string_view word = kCurrent;
  if (runningRelease < it->minimumAllowedRelease) {
    word = kDiscouraged;
  } else if (runningRelease < it->recommendedRelease) {
    word = kUpdateAvailable;
  }
  return UpdateDecision{std::string(word), runningRelease, it->minimumAllowedRelease,
                        it->recommendedRelease, it->latestURL};
}

base::Result<Verified> Verify(base::ByteView envelope, base::ByteView publicKey) {
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes || publicKey.size() != 32) {
    return base::Fail(ErrEnvelope);
  }
  const std::string_view text = base::AsString(envelope);
  EnvelopeRecord e;
  if (cspwire::DecodeJSONObject(text, kMaxEnvelopeBytes, e) || e.format != kEnvelopeFormat ||
      EncodeEnvelope(e.format, e.body, e.signature) != text) {
    return base::Fail(ErrEnvelope);
  }
  std::optional<base::Bytes> body = decodeCanonical64(e.body, kMaxBodyBytes);
  if (!body) return base::Fail(ErrEncoding);
  {
    std::optional<base::Bytes> signature = decodeCanonical64(e.signature, 64);
    const bool sized = signature && signature->size() == 64;
    bool valid = false;
    if (sized) {
      base::SecretBytes input(kSignatureLabel.size() + body->size());
      std::copy(kSignatureLabel.begin(), kSignatureLabel.end(), input.data());
      std::copy(body->begin(), body->end(), input.data() + kSignatureLabel.size());
      valid = base::crypto::Ed25519Verify(publicKey, input.view(), *signature);
    }
    if (signature) base::Wipe(*signature);
    if (!valid) {
      base::Wipe(*body);
      return base::Fail(ErrSignature);
    }
  }
  base::Result<Body> decoded = decodeBody(base::AsString(*body));
  if (!decoded) {
    base::Wipe(*body);
    return base::Fail(decoded.error());
  }
  Verified v;
  v.body = *std::move(decoded);
  v.EnvelopeBytes.assign(envelope.begin(), envelope.end());
  v.BodyBytes = *std::move(body);
  return v;
}

base::Result<Verified> VerifyWithKeys(base::ByteView envelope, std::span<const base::Bytes> keys) {
  std::optional<Verified> accepted;
  std::size_t successes = 0;
  for (const base::Bytes& key : keys) {
    base::Result<Verified> v = Verify(envelope, key);
    if (!v) continue;
    if (++successes == 1) accepted = *std::move(v);
  }
  if (successes != 1) return base::Fail(ErrManufacturerSignature);
  return *std::move(accepted);
}

}  // namespace cspupdatepolicy
