// The signed update policy: its envelope and body, their verification and the
// decision for one product and running release.
//
// The maker publishes one policy for its five products, signed with one of
// the release keys of the packaged trust profile. A policy is accepted only
// as the exact bytes this package's JSON writer makes from the decoded
// record (compact, members in the declared order, "download_unavailable"
// written only when true, integers in decimal, "<", ">", "&", U+2028 and
// U+2029 escaped): nothing a second reader could read differently is signed.
//
//   envelope  {"format":"quorvel-stack-update-policy-envelope-v1",
//              "body":<unpadded base64url of the body bytes>,
//              "signature":<unpadded base64url of the 64-byte Ed25519 signature>}
//   body      {"format":"quorvel-stack-update-policy-v1","revision":N,
//              "published_at":T,"refresh_after":T,"products":[...]}
//   product   {"product":P,"minimum_allowed_release":N,"recommended_release":N,
//              "latest_url":U[,"download_unavailable":true]}
//
// The signature covers "Quorvel Stack update policy v1", one zero byte and
// the body bytes (plain Ed25519). Times are RFC 3339 texts with whole seconds
// that format back to the same text: "Z" for a zero offset, otherwise a sign,
// hours and minutes; no fraction.
//
// Every function keeps no state and is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace cspupdatepolicy {

inline constexpr std::string_view kEnvelopeFormat = "quorvel-stack-update-policy-envelope-v1";
inline constexpr std::string_view kBodyFormat = "quorvel-stack-update-policy-v1";
inline constexpr std::size_t kMaxEnvelopeBytes = 131072;
inline constexpr std::size_t kMaxBodyBytes = 98304;
inline constexpr std::size_t kMaxProducts = 16;
inline constexpr std::size_t kMaxURLBytes = 2048;
// "Quorvel Stack update policy v1" and one zero byte.
inline constexpr std::string_view kSignatureLabel{"Quorvel Stack update policy v1\0", 31};

// The five product identifiers, in byte order.
inline constexpr std::string_view kProducts[] = {"qs-companion", "qs-desktop", "qs-link",
                                                 "qs-mobile", "qs-relay"};
bool knownProduct(std::string_view product);

inline const base::FixedError ErrEnvelope{"update policy envelope rejected"};
inline const base::FixedError ErrEncoding{"update policy encoding rejected"};
inline const base::FixedError ErrSignature{"update policy signature rejected"};
inline const base::FixedError ErrBody{"update policy body rejected"};
inline const base::FixedError ErrManufacturerSignature{
    "update policy manufacturer signature rejected"};

struct Product {
  std::string product;
  std::uint64_t minimumAllowedRelease = 0;
  std::uint64_t recommendedRelease = 0;
  std::string latestURL;
  bool downloadUnavailable = false;
  friend bool operator==(const Product&, const Product&) = default;
};

struct Body {
  std::string format;
  std::uint64_t revision = 0;
  std::string publishedAt;
  std::string refreshAfter;
  std::vector<Product> products;
  friend bool operator==(const Body&, const Body&) = default;
};

// The canonical bytes of a body and of an envelope around given texts.
std::string EncodeBody(const Body& body);
std::string EncodeEnvelope(std::string_view format, std::string_view body64,
                           std::string_view signature64);

// The Unix seconds of an RFC 3339 time text that formats back to itself
// (see above), or nullopt.
std::optional<std::int64_t> ParseTimeText(std::string_view text);

inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kUpdateAvailable = "update_available";
inline constexpr std::string_view kDiscouraged = "discouraged";
inline constexpr std::string_view kUnknown = "unknown";

// The decision for one product and running release; for "unknown" the two
// releases are 0 and the URL empty.
struct UpdateDecision {
  std::string word;
  std::uint64_t currentRelease = 0;
  std::uint64_t minimumAllowedRelease = 0;
  std::uint64_t recommendedRelease = 0;
  std::string latestURL;
  friend bool operator==(const UpdateDecision&, const UpdateDecision&) = default;
};

UpdateDecision UnknownDecision(std::uint64_t runningRelease);

// An accepted policy: the body with its own copy of the products and copies of
// the exact envelope and body bytes that were verified.
struct Verified {
  Body body;
  base::Bytes EnvelopeBytes;
  base::Bytes BodyBytes;

  // "unknown" unless `product` is one of the five, `runningRelease` is not 0
  // and the revision is not 0, and the product is listed; otherwise
  // "discouraged" below the minimum, "update_available" below the
  // recommended release, else "current" (unsigned comparisons).
  UpdateDecision Decision(std::string_view product, std::uint64_t runningRelease) const;
};

// Verifies `envelope` with one 32-byte Ed25519 key, in this order:
//   ErrEnvelope   size 1 to 131072, key size, members, format, canonical bytes;
//   ErrEncoding   "body" not canonical unpadded base64url of 1 to 98304 bytes;
//   ErrSignature  "signature" not canonical base64url of 64 bytes, or invalid;
//   ErrBody       body members, canonical bytes, or the body rules (format,
//                 revision not 0, times, "refresh_after" not before
//                 "published_at", 1 to 16 valid products in strictly ascending
//                 order).
// The signature input and the decoded signature are wiped once checked, a
// refused body too.
base::Result<Verified> Verify(base::ByteView envelope, base::ByteView publicKey);

// Verify with every key: exactly one must accept, else
// ErrManufacturerSignature (a key listed twice refuses every policy).
base::Result<Verified> VerifyWithKeys(base::ByteView envelope, std::span<const base::Bytes> keys);

}  // namespace cspupdatepolicy
