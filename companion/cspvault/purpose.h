// Record purposes: the closed registry of what a vault record is for.
//
// A purpose is a text compared byte for byte. Valid() is true for exactly the 39
// registered names; the first two ("vault_header_check", "vault_manifest") are
// the vault's own and may appear only in a record's authenticated data, never in
// a put, a manifest entry or a tombstone (Reserved()).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/cspwire/cbor.h"

namespace cspvault {

class Purpose {
 public:
  Purpose() = default;
  Purpose(std::string text) : text_(std::move(text)) {}
  Purpose(std::string_view text) : text_(text) {}
  Purpose(const char* text) : text_(text) {}

  const std::string& text() const { return text_; }

  // True when the text is one of the registered purposes.
  bool Valid() const;
  // True for the two purposes of the vault's own records.
  bool Reserved() const;

  friend bool operator==(const Purpose&, const Purpose&) = default;
  friend auto operator<=>(const Purpose&, const Purpose&) = default;

 private:
  std::string text_;
};

inline const Purpose kPurposeHeaderCheck{"vault_header_check"};
inline const Purpose kPurposeManifest{"vault_manifest"};

// Every registered purpose, reserved ones first.
const std::vector<std::string_view>& RegisteredPurposes();

void PrintTo(const Purpose& p, std::ostream* os);

// Key 1 of a record plaintext's CBOR map, when it is a text: how the layouts
// that share one purpose (and schema) tell themselves apart before any of
// them decodes the record. False, with `domain` unspecified, for any other
// plaintext.
bool LeadingDomain(base::ByteView plaintext, std::string& domain);

}  // namespace cspvault

namespace cspwire {
// A purpose is written as a CBOR text.
template <>
struct CborCodec<cspvault::Purpose> {
  static void Encode(CborWriter& w, const cspvault::Purpose& v) { w.Text(v.text()); }
  static bool Decode(CborReader& r, cspvault::Purpose& v) {
    std::string s;
    if (!r.ReadText(s)) return false;
    v = cspvault::Purpose(std::move(s));
    return true;
  }
  static bool IsEmpty(const cspvault::Purpose& v) { return v.text().empty(); }
};
}  // namespace cspwire
