#include <algorithm>

#include "companion/cspvault/errors.h"
#include "companion/cspvault/format.h"

namespace cspvault {

base::Error unmarshalVaultManifestExact(base::ByteView data, ManifestPlaintext* target) {
  if (data.empty() || target == nullptr) return ErrManifestCborEmpty;
  *target = ManifestPlaintext{};
  // The strict decoder's rules, except that an array may hold a full tombstone list.
  cspwire::CborReader r(data, kMaxManifestTombstones);
  if (!cspwire::CborCodec<ManifestPlaintext>::Decode(r, *target))
    return base::Wrap(base::Error::New(r.error()), "deterministic Vault manifest CBOR rejected");
  if (!r.AtEnd())
    return base::Wrap(base::Error::New("data after the first item"),
                      "deterministic Vault manifest CBOR rejected");
  auto again = cspwire::Marshal(*target);
  if (!again)
    return base::Wrap(again.error(), "deterministic Vault manifest CBOR re-encode failed");
  if (again->size() != data.size() || !std::equal(again->begin(), again->end(), data.begin()))
    return ErrManifestCborNonCanonical;
  return base::Error();
}

}  // namespace cspvault
