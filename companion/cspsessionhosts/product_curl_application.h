// The product curl application: what the curl front holds behind every
// authorised curl attachment of the product curl host. It is the link
// application dispatcher over an agent call service bound to that one
// attachment, with the runtime's start adapter and endpoint catalog manager
// as its operation interceptors (those of them the runtime has) and a native
// caller that the configuration's caller factory builds. Every operation is
// handed to the dispatcher unchanged; the front carries only the HTTP side.
//
// The runtime is reached through ProductCurlRuntime, the small face of the
// companion runtime this package needs (its supervisor, start adapter,
// endpoint catalog manager and clock; product_curl_runtime.h).
//
// Per attachment and channel generation the application has its own session
// identifier ("curl-" and 43 base64url characters) and native sequence base
// (generation << 20), so requests of two generations never share numbers.
//
// Lifecycle: built by the factory during a redemption, closed once by the
// front after its uses ended; Close tells the dispatcher the channel closed
// and closes the caller. All operations may run on many tasks at once (the
// state lives in the dispatcher, the service and the caller).
//
//   auto factory = newProductCurlApplicationFactory(runtime, "companion",
//                                                   "companion:123456789",
//                                                   productCurlNativeCategories, callers);
//   if (!factory) return factory.error();
//   auto app = (*factory)(ctx, authorization);   // the front calls this
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "companion/cspsessionhosts/product_curl_runtime.h"
#include "companion/linkapi/call.h"

namespace cspcurlhttp {
class Application;
}  // namespace cspcurlhttp
namespace cspcurlruntime {
struct ApplicationAuthorization;
}  // namespace cspcurlruntime

namespace cspsessionhosts {

inline const base::FixedError ErrApplicationComposition{
    "product Curl application composition rejected"};
inline const base::FixedError ErrApplicationAuthorization{
    "product Curl application authorization rejected"};
inline const base::FixedError ErrEffectiveCapability{"product Curl effective capability rejected"};
inline const base::FixedError ErrNativeCallerUnavailable{"product Curl native caller unavailable"};
inline const base::FixedError ErrSequenceGeneration{"native request sequence generation rejected"};

inline constexpr std::string_view kSessionIDLabel = "QS product Curl application session id v1";
inline constexpr std::uint64_t kMaxChannelGeneration = std::uint64_t{1} << 44;  // exclusive

// The endpoint catalog manager of the runtime: an interceptor that is also a
// response delivery preparer and a channel lifecycle observer, and the
// publisher of endpoint availability.
class EndpointCatalogManager : public linkapi::OperationInterceptor,
                               public linkapi::ResponseDeliveryPreparer,
                               public linkapi::ChannelLifecycleObserver {
 public:
  // cspendpointcatalog::ErrAvailabilityUnchanged when the availability is
  // already the one given.
  virtual base::Error Publish(std::string_view endpointType, std::string_view availability,
                              std::string_view reason,
                              const attachsupervisor::AttachmentID& attachment,
                              const attachsupervisor::BootGeneration& boot, base::WallTime at) = 0;
};

// ErrEffectiveCapability unless `capabilities` is exactly the maintenance
// capability list; otherwise its native categories, distinct, in byte order.
base::Result<std::vector<std::string>> productCurlNativeCategories(
    const std::vector<std::string>& capabilities);

// "curl-" and the unpadded base64url of SHA-256 over the label, one zero
// byte, the attachment identifier, the boot generation, the channel slot and
// the channel generation (8 bytes big-endian): 48 characters.
std::string productCurlSessionID(const cspcurlruntime::ApplicationAuthorization& authorization);

// generation << 20; ErrSequenceGeneration for 0 or 2^44 and above.
base::Result<std::uint64_t> productNativeSequenceBase(std::uint64_t generation);

// The curl front's application factory: the type of
// cspcurlhttp::ApplicationFactory (product_curl_application.cpp checks that
// they are the same), spelled out here so that this header does not need the
// curl front's application.
using productCurlApplicationFactory =
    std::function<base::Result<std::shared_ptr<cspcurlhttp::Application>>(
        const base::Context& ctx, const cspcurlruntime::ApplicationAuthorization& authorization)>;

// The factory the curl front calls once per authorised attachment.
// ErrApplicationComposition without runtime or supervisor, with an empty
// endpoint identifier, or without categories function or caller factory.
//
// The factory's errors: ErrApplicationAuthorization (no time, an ended
// context, an authorization that does not match its snapshot or a snapshot
// with an absent identifier or hash, channel generation 0, grant version
// outside 1 to 2^63 - 1, an expiry not after now, no capabilities); the
// categories function's; ErrNativeCallerUnavailable; and, with the caller
// closed first, ErrSequenceGeneration and the errors of the interceptor
// chain, the agent call service, the availability publication (other than
// "did not change") and the dispatcher.
base::Result<productCurlApplicationFactory> newProductCurlApplicationFactory(
    std::shared_ptr<ProductCurlRuntime> runtime, std::string endpointType, std::string endpointID,
    NativeCategoriesFunc nativeCategories, ProductCurlCallerFactory callers);

}  // namespace cspsessionhosts
