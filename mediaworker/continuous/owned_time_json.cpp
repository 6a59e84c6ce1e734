#include "mediaworker/continuous/owned_time_json.h"

#include <fmt/format.h>

#include "companion/cspwire/json.h"

namespace continuous {

namespace {

constexpr std::string_view kRegistryUnixNS = "registry_unix_ns";
constexpr std::string_view kContinuousNS = "continuous_ns";
constexpr std::string_view kValidForNS = "valid_for_ns";

struct AnchorJSON {
  std::int64_t RegistryUnixNS = 0;
  std::int64_t ContinuousNS = 0;
  std::int64_t ValidForNS = 0;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&AnchorJSON::RegistryUnixNS>(kRegistryUnixNS),
                                cspwire::JSONMember<&AnchorJSON::ContinuousNS>(kContinuousNS),
                                cspwire::JSONMember<&AnchorJSON::ValidForNS>(kValidForNS));
  }
};

}  // namespace

std::string MarshalOwnedTimeAnchor(const OwnedTimeAnchor& anchor) {
  return fmt::format(R"({{"{}":{},"{}":{},"{}":{}}})", kRegistryUnixNS, anchor.RegistryUnixNS,
                     kContinuousNS, anchor.ContinuousNS, kValidForNS, anchor.ValidForNS);
}

base::Result<OwnedTimeAnchor> UnmarshalOwnedTimeAnchor(std::string_view json) {
  // Exact names, all three, none null; then the typed read.
  if (cspwire::RequireJSONObjectFields(json, kMaxOwnedTimeAnchorJSON,
                                       {kRegistryUnixNS, kContinuousNS, kValidForNS}))
    return base::Fail(ErrOwnedTimeUnavailable);
  AnchorJSON decoded;
  if (cspwire::DecodeJSONObject(json, kMaxOwnedTimeAnchorJSON, decoded))
    return base::Fail(ErrOwnedTimeUnavailable);
  return OwnedTimeAnchor{decoded.RegistryUnixNS, decoded.ContinuousNS, decoded.ValidForNS};
}

}  // namespace continuous
