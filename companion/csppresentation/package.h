// Account presentation packages.
//
// A Package is one deterministic CBOR record holding the account service's
// signed presentation (compact form, unverified here) and the raw bytes of two
// optional pictures, the avatar and the company logo:
//
//   {1: 1, 2: presentation, 3: {"avatar": bytes or null, "company_logo": bytes or null}}
//
// A Package is immutable: every constructor keeps a private copy and every
// accessor hands out a copy. A non-empty Package is only ever made by New or
// Parse (and through them by ParseResponse and Assembler::Add), so it always
// satisfies the package rules. Verifying the signature and the pictures is the
// presentation verifier's work; the one reader here says so in its name.
//
// Every refusal of this package is the one error ErrPresentation, with no
// detail of what was wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace csppresentation {

inline const base::FixedError ErrPresentation{"Telvora presentation rejected"};

inline constexpr std::size_t kMaxPackageBytes = 196608;  // 16 fragments of 12288 bytes
inline constexpr std::size_t kMaxPresentationBytes = 32768;
inline constexpr std::size_t kMaxImageBytes = 65536;

// True when `text` is 1 to 32768 bytes of three non-empty parts separated by
// ".", each only of A-Z, a-z, 0-9, "-" and "_". Nothing is decoded.
bool compactShape(std::string_view text);

// True when `image` is absent or 1 to 65536 bytes.
bool validImageBytes(const base::NullableBytes& image);

// What a package holds, not verified.
struct Contents {
  std::string presentation;
  base::NullableBytes avatar;       // absent when there is no avatar
  base::NullableBytes companyLogo;  // absent when there is no company logo
};

class Package {
 public:
  // The empty package, which failed operations return.
  Package() = default;
  // Each copy owns its bytes and wipes them when destroyed or replaced.
  ~Package();
  Package(const Package& other);
  Package(Package&& other) noexcept;
  Package& operator=(const Package& other);
  Package& operator=(Package&& other) noexcept;

  bool empty() const { return encoding_.empty(); }

  // A copy of the encoding; empty for the empty package.
  base::Bytes Bytes() const { return encoding_; }

  // SHA-256 of the encoding (of zero bytes for the empty package).
  std::array<std::uint8_t, 32> SHA256() const;

  // The presentation text and copies of the pictures. ErrPresentation for the
  // empty package.
  base::Result<Contents> UnverifiedContents() const;

  // The encoded fragments that Assembler::Add accepts, in index order: one per
  // 12288 bytes of the encoding (rounded up, 1 to 16), each at most 16368 bytes.
  // ErrPresentation for the empty package; never a partial list.
  base::Result<std::vector<base::Bytes>> Fragments() const;

  // Always "Telvora presentation package [redacted]".
  std::string String() const;

 private:
  friend base::Result<Package> Parse(base::ByteView encoding);
  explicit Package(base::Bytes encoding) : encoding_(std::move(encoding)) {}

  base::Bytes encoding_;
};

void PrintTo(const Package& package, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Package& package);

// A package of `presentation` (compact shape) and the two pictures (each absent
// or 1 to 65536 bytes), encoded deterministically and then checked as Parse
// checks it, which also bounds the whole to 196608 bytes. ErrPresentation.
base::Result<Package> New(std::string_view presentation, const base::NullableBytes& avatar,
                          const base::NullableBytes& companyLogo);

// The package whose encoding is `encoding`: 1 to 196608 bytes, the exact
// deterministic encoding of the record above with Version 1, a presentation of
// compact shape and each picture absent or 1 to 65536 bytes. Keeps a copy.
// ErrPresentation.
base::Result<Package> Parse(base::ByteView encoding);

}  // namespace csppresentation
