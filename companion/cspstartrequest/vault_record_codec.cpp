// The stored forms of the vault persistence's records (vault_record_steps.h),
// instantiated once for the package.
#include <utility>

#include "companion/cspstartrequest/vault_record_steps.h"
#include "companion/cspwire/cbor.h"

namespace cspstartrequest::vaultsteps {
namespace {

template <typename T>
base::Result<cspvault::Put> SealedPut(const cspvault::RecordID& id, std::string_view purpose,
                                      std::uint64_t schema, const T& value) {
  auto encoded = cspwire::Marshal(value);
  if (!encoded) return base::Fail(encoded.error());
  cspvault::Put put{id, cspvault::Purpose(purpose), schema, base::SecretBytes(*encoded)};
  base::Wipe(*encoded);
  return put;
}

}  // namespace

base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const Record& value) {
  return SealedPut(id, purpose, schema, value);
}

base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const quotaRecord& value) {
  return SealedPut(id, purpose, schema, value);
}

base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const forgottenRecord& value) {
  return SealedPut(id, purpose, schema, value);
}

base::Error UnmarshalStored(base::ByteView plaintext, Record& out) {
  return cspwire::UnmarshalExact(plaintext, out);
}

base::Error UnmarshalStored(base::ByteView plaintext, quotaRecord& out) {
  return cspwire::UnmarshalExact(plaintext, out);
}

base::Error UnmarshalStored(base::ByteView plaintext, forgottenRecord& out) {
  return cspwire::UnmarshalExact(plaintext, out);
}

}  // namespace cspstartrequest::vaultsteps
