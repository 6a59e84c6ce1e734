// The runtime's endpoint catalog manager as a Login host's application host
// publishes through it and stands it in front of the channel's calls: an
// unchanged availability is told in the application host's own words
// (ErrAvailabilityUnchanged), every other answer is the manager's.
#pragma once

#include <memory>

namespace cspapplicationruntime {
class EndpointCatalogManager;
}  // namespace cspapplicationruntime
namespace cspsessionhosts {
class EndpointCatalogManager;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

// `manager` is not null.
std::shared_ptr<cspapplicationruntime::EndpointCatalogManager> loginHostEndpointCatalog(
    std::shared_ptr<cspsessionhosts::EndpointCatalogManager> manager);

}  // namespace cspcompanionruntime
