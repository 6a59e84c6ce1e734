#include "companion/cspproductrelease/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/envelope.h"

namespace cspproductrelease {
namespace {

constexpr std::uint64_t kMaxRelease = (std::uint64_t(1) << 63) - 1;

bool validRelease(std::uint64_t release) { return release >= 1 && release <= kMaxRelease; }

}  // namespace

bool validProduct(std::string_view product) {
  return product == "qs-companion" || product == "qs-desktop" || product == "qs-link" ||
         product == "qs-mobile" || product == "qs-relay";
}

base::Error validateBody(const Body& body) {
  if (body.Domain != kReleaseDomain || body.Version != 1 || !validProduct(body.Product) ||
      !validRelease(body.Release) || body.ArtifactManifestSHA256.size() != 32 ||
      body.SigningKeyID.size() != 32 || body.RequiresMinimum.size() > kMaxRequirements ||
      (!body.ManagedBy.empty() && body.ManagedBy != kManagedByDesktop))
    return ErrBody;
  const Requirement* previous = nullptr;
  for (const Requirement& r : body.RequiresMinimum) {
    if (!validProduct(r.Product) || r.Product == body.Product || !validRelease(r.MinimumRelease) ||
        (previous != nullptr && !(previous->Product < r.Product)))
      return ErrRequirements;
    previous = &r;
  }
  auto encoded = cspwire::Marshal(body);
  if (!encoded || encoded->empty() || encoded->size() > kMaxReleaseBody) return ErrBodyEncoding;
  return {};
}

base::Result<std::array<std::uint8_t, 32>> SigningKeyID(base::ByteView publicKey) {
  if (publicKey.size() != 32) return base::Fail(ErrSigningKey);
  base::Bytes input = base::Concat({base::AsBytes(kReleaseKeyIDLabel), publicKey});
  auto id = base::crypto::Sha256(input);
  base::Wipe(input);
  return id;
}

std::optional<base::Bytes> Verified::EnvelopeBytes() const {
  if (encoded_.empty()) return std::nullopt;
  return encoded_;
}

std::array<std::uint8_t, 32> Verified::ArtifactManifestSHA256() const {
  std::array<std::uint8_t, 32> digest{};
  if (body_.ArtifactManifestSHA256.size() == 32)
    std::copy(body_.ArtifactManifestSHA256.begin(), body_.ArtifactManifestSHA256.end(),
              digest.begin());
  return digest;
}

std::pair<std::uint64_t, bool> Verified::MinimumFor(std::string_view product) const {
  for (const Requirement& r : body_.RequiresMinimum)
    if (r.Product == product) return {r.MinimumRelease, true};
  return {0, false};
}

base::Error Verified::RequirePartner(const Verified& partner) const {
  const Body& r = body_;
  const Body& p = partner.body_;
  if (!validProduct(r.Product) || !validProduct(p.Product) || r.Product == p.Product ||
      r.Release == 0 || p.Release == 0)
    return ErrPartnerUnavailable;
  auto detail = std::make_shared<PartnerError>();
  detail->LocalProduct = r.Product;
  detail->RemoteProduct = p.Product;
  auto [minimum, listed] = MinimumFor(p.Product);
  if (listed && p.Release >= minimum) return {};
  if (listed) {
    detail->Minimum = minimum;
    detail->Actual = p.Release;
  } else {
    detail->Missing = true;
  }
  return base::Error::Typed(std::move(detail));
}

void PrintTo(const Verified&, std::ostream* os) { *os << "product release statement [redacted]"; }

std::string PartnerError::Message() const {
  if (Missing) return fmt::format("{} does not support partner {}", LocalProduct, RemoteProduct);
  return fmt::format("{} requires {} release {} or newer; received {}", LocalProduct, RemoteProduct,
                     Minimum, Actual);
}

std::string PartnerErrorText(const PartnerError* error) {
  return error ? error->Message() : std::string("product partner release rejected");
}

base::Result<Verified> Verify(base::ByteView envelope, base::ByteView publicKey) {
  cspwire::Envelope env;
  if (envelope.empty() || envelope.size() > kMaxReleaseEnvelope || publicKey.size() != 32 ||
      cspwire::UnmarshalExact(envelope, env) || env.Body.empty() ||
      env.Body.size() > kMaxReleaseBody || env.Signature.size() != 64)
    return base::Fail(ErrEnvelope);
  Verified out;
  if (cspwire::UnmarshalExact(env.Body, out.body_) || validateBody(out.body_))
    return base::Fail(ErrBody);
  auto keyID = SigningKeyID(publicKey);
  if (!keyID || !base::crypto::ConstantTimeEqual(*keyID, out.body_.SigningKeyID))
    return base::Fail(ErrSigningKey);
  if (!cspwire::verifyLabelled(publicKey, kReleaseSigningLabel, env.Body, env.Signature))
    return base::Fail(ErrSignature);
  out.encoded_ = base::ToBytes(envelope);
  return out;
}

base::Result<Verified> VerifyArtifact(base::ByteView envelope, base::ByteView publicKey,
                                      std::string_view product,
                                      base::ByteView artifactManifestSHA256) {
  auto verified = Verify(envelope, publicKey);
  if (!verified) return base::Fail(ErrArtifactBinding);
  const bool digest =
      base::crypto::ConstantTimeEqual(verified->ArtifactManifestSHA256(), artifactManifestSHA256);
  if (verified->Product() != product || !digest) return base::Fail(ErrArtifactBinding);
  return verified;
}

base::Result<Verified> VerifyArtifactWithKeys(base::ByteView envelope,
                                              std::span<const base::Bytes> publicKeys,
                                              std::string_view product,
                                              base::ByteView artifactManifestSHA256) {
  std::optional<Verified> found;
  int successes = 0;
  for (const base::Bytes& key : publicKeys) {
    auto verified = VerifyArtifact(envelope, key, product, artifactManifestSHA256);
    if (!verified) continue;
    ++successes;
    found = std::move(*verified);
  }
  if (successes != 1) return base::Fail(ErrManufacturerKey);
  return std::move(*found);
}

}  // namespace cspproductrelease
