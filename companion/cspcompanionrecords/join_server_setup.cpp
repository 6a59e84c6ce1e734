#include "companion/cspcompanionrecords/join_server_setup.h"

#include "base/ct.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/profile.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

namespace {

bool sameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

}  // namespace

base::Error validateJoinServerSetup(const cspidentity::Binding& companion,
                                    const cspopaque::ServerSetup& setup) {
  auto loaded = cspopaque::LoadServerSetupPublic(setup.SecretBytes.view());
  if (!loaded) return ErrJoinServerSetupRejected;
  const auto& pub = loaded->Public;
  const auto& realm = companion.Realm.text();
  if (!sameBytes(loaded->ID, setup.ID) || pub.Realm != realm || pub.Generation == 0 ||
      companion.Fingerprint.IsNull() ||
      !sameBytes(pub.CompanionFingerprint.view(), companion.Fingerprint.view()))
    return ErrJoinServerSetupRejected;
  cspopaque::ServerIdentity identity;
  if (cspwire::UnmarshalExact(pub.ServerIdentity.view(), identity))
    return ErrJoinServerSetupRejected;
  if (identity.Domain != cspopaque::kServerIdentityDomain || identity.Realm != realm ||
      !sameBytes(identity.Fingerprint.view(), companion.Fingerprint.view()))
    return ErrJoinServerSetupRejected;
  return base::Error();
}

}  // namespace cspcompanionrecords
