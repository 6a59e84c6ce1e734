// Whether the TLS identity a curl front is served with is the one its curl
// binding names: the pin that a published recipe carries must be the hash of
// the key this identity presents, or clients would pin a key we never show.
#pragma once

#include "base/wall_time.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/rawendpoint/identity.h"

namespace cspcurlhttp {

// True only when, in this order: host and pin are set and the expiry lies
// after `now`; a certificate and a key are present; the certificate parses
// and is valid for the host; its not-after is the identity's expiry to the
// second; its SPKI pin equals the identity's and the binding's byte for byte.
bool IdentityMatchesBinding(const rawendpoint::Identity& identity, const cspcurl::Binding& binding,
                            base::WallTime now);

}  // namespace cspcurlhttp
