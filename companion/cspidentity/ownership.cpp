#include "companion/cspidentity/ownership.h"

#include "base/ct.h"
#include "base/ed25519.h"

namespace cspidentity {
namespace {

constexpr std::size_t kPrivateKeySize = base::crypto::kEd25519PrivateKeySize;

// True when `privateKey` is seed ‖ public key and its public half is `publicKey`.
bool KeyMatches(base::ByteView privateKey, const base::NullableBytes& publicKey) {
  if (privateKey.size() != kPrivateKeySize) return false;
  return base::crypto::ConstantTimeEqual(privateKey.subspan(32), publicKey);
}

template <typename Record>
base::Result<base::Bytes> SignedMessage(std::string_view label, const Record& record) {
  Record unsigned_ = record;
  unsigned_.Signature.reset();
  auto encoded = cspwire::Marshal(unsigned_);
  if (!encoded) return base::Fail(encoded.error());
  base::Bytes message = base::Concat({base::AsBytes(label), *encoded});
  // The encoding is the signed message but for its label: do not leave a copy.
  base::Wipe(*encoded);
  return message;
}

template <typename Record>
base::Error Sign(base::ByteView privateKey, std::string_view label, Record& record) {
  auto message = SignedMessage(label, record);
  if (!message) return message.error();
  auto signature = base::crypto::Ed25519Sign(privateKey, *message);
  base::Wipe(*message);
  if (!signature) return signature.error();
  record.Signature = base::NullableBytes(base::ByteView(*signature));
  return {};
}

}  // namespace

base::Result<base::Bytes> claimMessage(const SignedClaim& claim) {
  return SignedMessage(kClaimLabel, claim);
}

base::Result<base::Bytes> lookupMessage(const SignedLookup& lookup) {
  return SignedMessage(kLookupLabel, lookup);
}

base::Result<SignedClaim> SignClaim(base::ByteView privateKey, const Challenge& challenge,
                                    const Binding& binding, PublicID previousID) {
  if (binding.Validate() || !KeyMatches(privateKey, binding.IdentityKey))
    return base::Fail(ErrClaimSigning);
  SignedClaim claim{challenge, binding, previousID, {}};
  if (base::Error err = Sign(privateKey, kClaimLabel, claim)) return base::Fail(err);
  return claim;
}

base::Result<SignedLookup> SignLookup(base::ByteView privateKey, const Challenge& challenge,
                                      const Binding& requester, const Binding& target) {
  if (requester.Validate() || target.Validate() || !(requester.Realm == target.Realm) ||
      !KeyMatches(privateKey, requester.IdentityKey))
    return base::Fail(ErrLookupSigning);
  SignedLookup lookup{challenge, requester, target, {}};
  if (base::Error err = Sign(privateKey, kLookupLabel, lookup)) return base::Fail(err);
  return lookup;
}

}  // namespace cspidentity
