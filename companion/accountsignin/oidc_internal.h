// What the parts of the OpenID Connect runtime share (oidc.cpp, the claim
// readers, the key set and signature checks, the token endpoint calls): the
// claim map, the strict readers of raw member values and the small checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountsignin/oidc.h"
#include "companion/cspwire/json.h"

namespace accountsignin::oidc_detail {

using Claims = std::map<std::string, cspwire::JSONRaw>;

bool Printable(std::string_view s, std::size_t min, std::size_t max);

std::string B64(base::ByteView v);

void WipeMembers(Claims& members);

// The members of a token endpoint answer, which hold the tokens: wiped when
// dropped.
struct tokenMembers {
  ~tokenMembers() { WipeMembers(members); }
  Claims members;
};

// The value of a raw JSON text as T, through the strict reader (defined for
// std::string, std::int64_t and std::vector<std::string>). A value may be a
// token: the wrapped text and a partly decoded string are wiped, the decoded
// value is moved out.
template <typename T>
std::optional<T> RawAs(const cspwire::JSONRaw& raw);

const cspwire::JSONRaw* Find(const Claims& c, std::string_view name);

std::optional<std::int64_t> UnixSeconds(base::WallTime t);

bool TimeErr(const base::Error& err);

// The key set rules of a 200 answer of the "certs" endpoint.
bool KeySetAcceptable(std::string_view body);

}  // namespace accountsignin::oidc_detail

namespace accountsignin {

struct oidcRuntime::VerifiedJWT {
  oidc_detail::Claims claims;
};

}  // namespace accountsignin
