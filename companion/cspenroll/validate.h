// The validation chain of the enrollment records.
//
// Each message is checked against the one before it: the consent against the
// OPAQUE binding the companion built, the request against the consent, the
// response against the request, the upload (and the binding record it carries)
// against consent, request and response, and the receipt body on its own. The
// checks are the member functions declared in records.h; this header adds the
// shared route-set rule. Byte strings are compared in constant time (unequal
// lengths fail at once). All functions are pure and safe on any task.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspenroll/errors.h"
#include "companion/cspenroll/records.h"

namespace cspenroll {

// A route set and its digest: both empty passes; a digest without a route set,
// a route set over 9216 bytes or a digest not of 32 bytes gives ErrRouteSet;
// SHA-256 of the route set unequal to the digest gives ErrRouteSetDigest.
base::Error validateOptionalRouteSet(base::ByteView routeSet, base::ByteView digest);

}  // namespace cspenroll
