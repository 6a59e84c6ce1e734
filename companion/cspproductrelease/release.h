// Product release statements: the manufacturer-signed statement every program
// of the product family carries (which product, which release, the digest of
// its artifact manifest, the oldest release of each partner it works with),
// and the one-directional partner rule built on it.
//
//   envelope = {1 Body, 2 Signature}, Signature = Ed25519 over
//              kReleaseSigningLabel ‖ Body by a manufacturer release key.
//
// Every function is pure; a Verified is immutable and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspproductrelease {

inline constexpr std::string_view kReleaseDomain = "QS product release claim v1";
// Labels end with one zero byte, which belongs to the label.
inline constexpr std::string_view kReleaseSigningLabel{"QS product release claim v1\0", 28};
inline constexpr std::string_view kReleaseKeyIDLabel{"QS product release key id v1\0", 29};
inline constexpr std::string_view kManagedByDesktop = "qs-desktop";

inline constexpr std::size_t kMaxReleaseEnvelope = 4224;
inline constexpr std::size_t kMaxReleaseBody = 4096;
inline constexpr std::size_t kMaxRequirements = 8;

inline const base::FixedError ErrSigningKey{"product release signing key rejected"};
inline const base::FixedError ErrBody{"product release body rejected"};
inline const base::FixedError ErrRequirements{"product release requirements rejected"};
inline const base::FixedError ErrBodyEncoding{"product release body encoding rejected"};
inline const base::FixedError ErrEnvelope{"product release envelope rejected"};
inline const base::FixedError ErrSignature{"product release signature rejected"};
inline const base::FixedError ErrArtifactBinding{"product release artifact binding rejected"};
inline const base::FixedError ErrManufacturerKey{"product release manufacturer key rejected"};
inline const base::FixedError ErrPartnerUnavailable{"product partner release unavailable"};

// "qs-companion", "qs-desktop", "qs-link", "qs-mobile" or "qs-relay".
bool validProduct(std::string_view product);

struct Requirement {
  std::string Product;
  std::uint64_t MinimumRelease = 0;  // the oldest partner release accepted

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Requirement::Product>(1),
                               Field<&Requirement::MinimumRelease>(2));
  }
  friend bool operator==(const Requirement&, const Requirement&) = default;
};

struct Body {
  std::string Domain;         // kReleaseDomain
  std::uint64_t Version = 0;  // 1
  std::string Product;
  std::uint64_t Release = 0;  // 1 to 2^63 - 1
  base::NullableBytes ArtifactManifestSHA256;
  std::vector<Requirement> RequiresMinimum;  // partners, strictly ascending by product
  base::NullableBytes SigningKeyID;          // SigningKeyID of the signing key
  std::string ManagedBy;                     // empty (left out) or "qs-desktop"

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = Body;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Version>(2), Field<&B::Product>(3),
                               Field<&B::Release>(4), Field<&B::ArtifactManifestSHA256>(5),
                               Field<&B::RequiresMinimum>(6), Field<&B::SigningKeyID>(7),
                               Field<&B::ManagedBy>(8, cspwire::kOmitEmpty));
  }
  friend bool operator==(const Body&, const Body&) = default;
};

// Checks a decoded body: ErrBody for a field rule (Domain, Version, Product,
// Release, the two 32-byte fields, at most 8 requirements, ManagedBy);
// ErrRequirements for a requirement naming an unknown or the own product, a
// minimum of 0 or above 2^63 - 1, or not strictly after the one before in byte
// order; ErrBodyEncoding unless it encodes to 1 to 4096 bytes.
base::Error validateBody(const Body& body);

// SHA-256(kReleaseKeyIDLabel ‖ publicKey). Errors: ErrSigningKey unless the
// key is 32 bytes.
base::Result<std::array<std::uint8_t, 32>> SigningKeyID(base::ByteView publicKey);

// A verified statement. The default value stands for "no statement" and
// answers every accessor with an empty value.
class Verified {
 public:
  Verified() = default;

  const std::string& Product() const { return body_.Product; }
  std::uint64_t Release() const { return body_.Release; }
  const std::string& ManagedBy() const { return body_.ManagedBy; }
  // A copy of the envelope exactly as verified; absent for the default value.
  std::optional<base::Bytes> EnvelopeBytes() const;
  std::array<std::uint8_t, 32> ArtifactManifestSHA256() const;
  // The minimum release of `product` this release requires, and true; 0 and
  // false when the product is not listed.
  std::pair<std::uint64_t, bool> MinimumFor(std::string_view product) const;

  // Applies this release's requirements to `partner` (one direction only).
  // Errors: ErrPartnerUnavailable unless both products are known and differ and
  // both releases are set; a PartnerError when the partner is too old or not
  // supported.
  base::Error RequirePartner(const Verified& partner) const;

 private:
  friend base::Result<Verified> Verify(base::ByteView envelope, base::ByteView publicKey);
  Body body_;
  base::Bytes encoded_;
};

// "product release statement [redacted]": nothing of the statement is shown.
void PrintTo(const Verified& verified, std::ostream* os);

// Why a partner release is not acceptable; found with base::As<PartnerError>.
class PartnerError : public base::ErrorDetail {
 public:
  std::string LocalProduct;
  std::string RemoteProduct;
  std::uint64_t Minimum = 0;
  std::uint64_t Actual = 0;
  bool Missing = false;

  // "<local> does not support partner <remote>" when Missing, else "<local>
  // requires <remote> release <minimum> or newer; received <actual>".
  std::string Message() const override;
};

// The text of a partner error, or "product partner release rejected" for none.
std::string PartnerErrorText(const PartnerError* error);

// Verifies an envelope under one manufacturer key. Errors, in order:
// ErrEnvelope (sizes, exact decoding, a key that is not 32 bytes), ErrBody
// (decoding or any validateBody refusal), ErrSigningKey (the body names another
// key), ErrSignature.
base::Result<Verified> Verify(base::ByteView envelope, base::ByteView publicKey);

// Verify, and the statement must be of `product` with that manifest digest.
// Every failure gives ErrArtifactBinding.
base::Result<Verified> VerifyArtifact(base::ByteView envelope, base::ByteView publicKey,
                                      std::string_view product,
                                      base::ByteView artifactManifestSHA256);

// VerifyArtifact under each key in order; exactly one must succeed, else
// ErrManufacturerKey (none, or several, as for a key listed twice).
base::Result<Verified> VerifyArtifactWithKeys(base::ByteView envelope,
                                              std::span<const base::Bytes> publicKeys,
                                              std::string_view product,
                                              base::ByteView artifactManifestSHA256);

}  // namespace cspproductrelease
