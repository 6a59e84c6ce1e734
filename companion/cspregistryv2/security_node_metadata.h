// The "security_node_trust" operation: the registry's signed statement about
// one security node, selected by its endpoint id or by its host and port,
// verified against the packaged registry bootstrap trust at the answer's
// authenticated time.
//
//   auto prepared = PrepareSecurityNodeTrust(*client, "production", endpointID);
//   auto node = ExecuteSecurityNodeTrust(*client, ctx, *prepared, bootstrapTrust);
//
// Every failure comes with an empty record. The execute step collapses every
// answer check into ErrSecurityNodeTrustUnavailable, so a refused answer and
// a missing one look the same to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/request_records.h"

namespace cspregistryv2 {

inline const base::FixedError ErrSecurityNodeTrustUnavailable{
    "Registry Security node trust unavailable"};
inline const base::FixedError ErrSecurityNodeAddressUnavailable{
    "Registry Security node address unavailable"};

struct PreparedSecurityNodeTrust {
  std::shared_ptr<preparedRequest> request;
  std::string channel;
  std::array<std::uint8_t, 32> endpointID{};  // all zero when selecting by address
  std::string host;                           // empty when selecting by id
  std::uint64_t port = 0;
};

// By id: a request that fails its check gives ErrSecurityNodeTrustUnavailable;
// by address: ErrSecurityNodeAddressUnavailable. The encoder's and the
// preparation's errors unchanged.
base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeTrust(const Client& client,
                                                                 std::string_view channel,
                                                                 base::ByteView endpointID);
base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeAddressTrust(const Client& client,
                                                                        std::string_view channel,
                                                                        std::string_view host,
                                                                        std::uint64_t port);

// One execution (its error unchanged); then the statement verified at the
// lower bound of the response time and current at its upper bound, naming
// exactly the selected endpoint. Every other failure, a bootstrap trust not
// current at the client's time or of another channel among them:
// ErrSecurityNodeTrustUnavailable.
base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> ExecuteSecurityNodeTrust(
    const Client& client, const base::Context& ctx, const PreparedSecurityNodeTrust& prepared,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust);

}  // namespace cspregistryv2
