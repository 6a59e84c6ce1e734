#include "companion/csppresentation/package.h"
#include "companion/csppresentation/wire.h"

#include <algorithm>

namespace csppresentation {

base::Result<std::vector<base::Bytes>> Package::Fragments() const {
  wirePackage wire;
  if (empty() || encoding_.size() > kMaxPackageBytes || cspwire::UnmarshalExact(encoding_, wire))
    return base::Fail(ErrPresentation);
  auto digest = SHA256();
  const std::uint64_t length = encoding_.size();
  const std::uint64_t count = FragmentCount(length);
  std::vector<base::Bytes> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t begin = i * kFragmentPayloadBytes;
    std::size_t end = std::min<std::size_t>(begin + kFragmentPayloadBytes, length);
    fragment f{std::string(kFragmentDomain),
               kVersion,
               base::NullableBytes(base::ByteView(digest)),
               i,
               count,
               length,
               base::NullableBytes(base::ByteView(encoding_).subspan(begin, end - begin))};
    auto encoded = cspwire::Marshal(f);
    if (!encoded || encoded->size() > kMaxFragmentBytes) return base::Fail(ErrPresentation);
    out.push_back(std::move(*encoded));
  }
  return out;
}

}  // namespace csppresentation
