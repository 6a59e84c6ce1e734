// What the registry setup exchange's parts share (within the package; not
// part of its interface): the one refusal every failed exchange answers
// with and the answer of a successful one.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspapplication/registry_setup.h"

namespace csplocalpackage {

inline const base::Error& registrySetupRejected() { return cspapplication::ErrRegistrySetup; }

// {"setup_id", "state"} and, when given, "connection_info" and the endpoint
// proof in base64 as "endpoint_proof".
std::string registrySetupResponse(std::string_view id, std::string_view state,
                                  std::string_view connectionInfo = {}, base::ByteView proof = {});

}  // namespace csplocalpackage
