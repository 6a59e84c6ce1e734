#include "companion/cspcustomeraccess/customer_access.h"

#include <algorithm>

#include "base/ct.h"
#include "base/encoding.h"

namespace cspcustomeraccess {

void PrintTo(const ReleaseReference& r, std::ostream* os) { *os << r.String(); }

bool base64urlOf(std::string_view text, base::ByteView expected) {
  const std::string want = base::EncodeBase64url(expected);
  return text.size() == want.size() &&
         base::crypto::ConstantTimeEqual(base::AsBytes(text), base::AsBytes(want));
}

std::optional<Digest> decodeDigest32(std::string_view text) {
  // The strict decoder admits only the alphabet (so no line breaks or "=")
  // and the one canonical text of every byte string.
  auto bytes = base::DecodeBase64urlStrict(text, 32);
  if (!bytes || bytes->size() != 32 || base::EncodeBase64url(*bytes) != text) return std::nullopt;
  Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::int64_t> unixSeconds(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return std::nullopt;
  std::int64_t s = *ms / 1000;
  if (*ms % 1000 < 0) --s;
  return s;
}

}  // namespace cspcustomeraccess
