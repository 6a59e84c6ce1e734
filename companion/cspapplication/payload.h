// Strict payload decoding: how every JSON payload of the application protocol
// becomes a record.
//
// First the bounded I-JSON reader (json.h) must accept the whole payload, and
// its error comes back unchanged; then the project's strict JSON reader
// (companion/cspwire/json.h) fills the record, refusing unknown members at
// every level and a type that does not fit (ErrJSONObjectRequired). Member
// names match the record's ignoring ASCII letter case; two members that reach
// one field (such as "kind" and "Kind") are refused rather than letting the
// later one win, as that reader refuses every ambiguous object. A null counts
// as absent for a text, number, boolean or record member; a JSONRaw member
// receives the text "null".
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspapplication/json.h"
#include "companion/cspwire/json.h"

namespace cspapplication {

inline const base::FixedError ErrBoundedJSONPayload{"bounded JSON payload required"};

template <cspwire::JSONObjectTarget T>
base::Error decodeStrictPayload(std::string_view payload, T* target,
                                IntegerRule integers = IntegerRule::kNearestDouble) {
  if (payload.empty() || payload.size() > kMaxJSONBytes || target == nullptr)
    return ErrBoundedJSONPayload;
  if (base::Result<jsonValue> value = parseJSON(payload, integers); !value) return value.error();
  // The bounded reader's per-container bounds already hold, so the strict
  // reader's own value budget is lifted rather than refusing what they allow.
  return cspwire::DecodeJSONObjectWithin(payload, kMaxJSONBytes,
                                         std::numeric_limits<std::size_t>::max(), *target);
}

template <cspwire::JSONObjectTarget T>
base::Error decodeStrictPayload(base::ByteView payload, T* target,
                                IntegerRule integers = IntegerRule::kNearestDouble) {
  return decodeStrictPayload(base::AsString(payload), target, integers);
}

}  // namespace cspapplication
