// The runtime's endpoint catalog manager (cspendpointapi::Manager) as the
// product curl application sees it: the same interceptor, response delivery
// preparer and channel lifecycle observer, and Publish with the
// application's argument order and an error result. Every call is passed on
// unchanged; safe from any thread, as the manager is.
#pragma once

#include <memory>

#include "companion/cspendpointapi/manager.h"
#include "companion/cspsessionhosts/product_curl_application.h"

namespace cspsessionhosts {

// Null for a null manager.
std::shared_ptr<EndpointCatalogManager> productCurlEndpointCatalog(
    std::shared_ptr<cspendpointapi::Manager> manager);

}  // namespace cspsessionhosts
