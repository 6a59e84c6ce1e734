// The text rule for realms and display names, the realm and the kind.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::size_t kMaxIdentityTextBytes = 128;

inline const base::FixedError ErrRealm{"identity realm rejected"};

// The kinds of party; compared exactly (lower case).
inline constexpr std::string_view kKindCompanion = "companion";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindMobile = "mobile";

// True for "companion", "agent" and "mobile".
bool validKind(std::string_view kind);

// True when `text` is minimum to maximum bytes long (inclusive), valid UTF-8,
// already in Unicode normalisation form C (tested, never rewritten), free of
// characters of the general categories Cc and Cf (U+200B, U+00AD, U+FEFF, ...),
// and neither begins nor ends with a character of the Unicode White_Space
// property (tab, U+0085, U+00A0, ...). White space inside the text is allowed.
bool validIdentityText(std::string_view text, std::size_t minimum, std::size_t maximum);

// The name of the deployment a party belongs to. Realms are compared byte for
// byte, with no case folding or normalisation.
class Realm {
 public:
  Realm() = default;
  explicit Realm(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // No error when the realm is an identity text of 1 to 128 bytes, else ErrRealm.
  base::Error Validate() const;

  friend bool operator==(const Realm&, const Realm&) = default;

 private:
  std::string text_;
};

void PrintTo(const Realm& realm, std::ostream* os);

}  // namespace cspidentity

// A Realm is written as a CBOR text string.
template <>
struct cspwire::CborCodec<cspidentity::Realm> {
  static void Encode(CborWriter& w, const cspidentity::Realm& v) { w.Text(v.text()); }
  static bool Decode(CborReader& r, cspidentity::Realm& v) {
    std::string text;
    if (!r.ReadText(text)) return false;
    v = cspidentity::Realm(std::move(text));
    return true;
  }
  static bool IsEmpty(const cspidentity::Realm& v) { return v.text().empty(); }
};
