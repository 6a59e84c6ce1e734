// TURN credentials issued for one grant, and their check against it.
//
// The password is a secret: it is held in SecretText (wiped when dropped) and no
// field of Credentials is ever printed; the text form is always
// "TURN credentials [redacted]".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/descriptor.h"
#include "companion/turnaccess/grant.h"

namespace turnaccess {

inline constexpr std::size_t kPasswordBytes = 20;  // the decoded password
inline constexpr std::size_t kPasswordChars = 28;  // its padded standard base64

// A secret text (a password): copied only into wiped buffers, printed as
// "[redacted]". Travels as a CBOR text string.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(base::AsBytes(text)) {}
  SecretText(const SecretText& other) : bytes_(other.bytes_.Clone()) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) bytes_ = other.bytes_.Clone();
    return *this;
  }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;

  std::string_view view() const { return base::AsString(bytes_.view()); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  base::SecretBytes bytes_;
};

struct Credentials {
  std::string NodeID;                  // equal to the grant's
  std::vector<std::string> URLs;       // one to three TURN URLs of that node
  std::string Username;                // grantUsername of the grant
  SecretText Password;                 // 20 bytes in padded standard base64
  std::int64_t ExpiresAtSeconds = 0;   // equal to the grant's expiry
  std::int64_t RenewAfterSeconds = 0;  // two thirds into the grant's lifetime

  // No error when, in this order: the grant passes Validate at `now`; NodeID is
  // the grant's; the Descriptor of NodeID and URLs validates; ExpiresAtSeconds
  // is the grant's; the password is 28 characters; RenewAfterSeconds is
  // IssuedAtSeconds + 2 * lifetime / 3 (truncated) of the grant; Username is
  // grantUsername(grant); and the password is strict padded standard base64 of
  // exactly 20 bytes (the decoded bytes are wiped). Else ErrScope.
  base::Error ValidateFor(const Grant& grant, base::WallTime now) const;

  // "TURN credentials [redacted]".
  std::string String() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = Credentials;
    return cspwire::CborRecord(Field<&C::NodeID>(1), Field<&C::URLs>(2), Field<&C::Username>(3),
                               Field<&C::Password>(4), Field<&C::ExpiresAtSeconds>(5),
                               Field<&C::RenewAfterSeconds>(6));
  }
};

// When to ask for new credentials for `grant`: two thirds into its lifetime,
// IssuedAtSeconds + (2 * (ExpiresAtSeconds - IssuedAtSeconds)) / 3. Only
// meaningful for a grant that validates.
std::int64_t RenewAfterSeconds(const Grant& grant);

void PrintTo(const SecretText& text, std::ostream* os);
void PrintTo(const Credentials& credentials, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Credentials& credentials);

}  // namespace turnaccess

template <>
struct cspwire::CborCodec<turnaccess::SecretText> {
  static void Encode(CborWriter& w, const turnaccess::SecretText& v) { w.Text(v.view()); }
  static bool Decode(CborReader& r, turnaccess::SecretText& v) {
    std::string text;
    bool ok = r.ReadText(text);
    if (ok) v = turnaccess::SecretText(text);
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return ok;
  }
  static bool IsEmpty(const turnaccess::SecretText& v) { return v.empty(); }
};
