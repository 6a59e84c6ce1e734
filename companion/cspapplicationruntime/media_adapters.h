// Host media and access adapters: small handlers in front of the media
// worker, each holding one authority, each passing a request on unchanged or
// refusing it with cspapplication::ErrMediaSignaling whichever authority
// refused. They hold no state of their own; requests of one channel may pass
// them concurrently, and the customer owner and local reader answer for the
// current moment, so a changed lease or local policy counts from the next
// request on.
//
// The host builds the chains in this order (a request meets them top down):
//   media signals: mediaSignalWithGrantedRoots -> mediaSignalForCapabilities
//                  -> mediaSignalForCustomerRuntime (with a customer owner)
//                  -> mediaSignalForLocalAccess (with a local access session)
//                  -> the host's handler; no host handler, no chain
//   media permits: mediaPermitForLocalAccess (with a local access session)
//                  -> the host's handler
// A "stop" of video or files is refused once its right is withdrawn: the
// capability and local access adapters check every action.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "companion/cspapplication/media.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplicationruntime/customer.h"

namespace cspapplicationruntime {

// "files" needs Valid roots, and the next handler's context carries them.
cspapplication::MediaSignalHandler mediaSignalWithGrantedRoots(
    cspapplication::MediaFileRoots roots, cspapplication::MediaSignalHandler next);
// The granted capability names the kind (and interactive video) needs.
cspapplication::MediaSignalHandler mediaSignalForCapabilities(
    std::vector<std::string> capabilities, cspapplication::MediaSignalHandler next);
// The owner's current rights; a "stop" passes unchecked.
cspapplication::MediaSignalHandler mediaSignalForCustomerRuntime(
    std::shared_ptr<CustomerRuntimeOwner> owner, cspapplication::MediaSignalHandler next);
// The channel's current local access session.
cspapplication::MediaSignalHandler mediaSignalForLocalAccess(
    cspcustomeraccess::LocalAccessReader reader, cspapplication::MediaSignalHandler next);
// Non-interactive video allowed by the current local access session.
cspapplication::MediaPermitHandler mediaPermitForLocalAccess(
    cspcustomeraccess::LocalAccessReader reader, cspapplication::MediaPermitHandler next);

// A media chain asked to build without its customer or local access choice,
// or with a null owner or empty reader for it.
inline const base::FixedError ErrMediaRestrictionUnset{"media restriction choice missing"};

// The chains as the host builds them. NoCustomerRuntime / NoLocalAccess
// leave that adapter out; an unset or null choice is refused with
// ErrMediaRestrictionUnset. An absent host handler gives no handler.
struct MediaAuthorities {
  cspapplication::MediaFileRoots Roots;
  std::vector<std::string> Capabilities;
  CustomerRuntimeChoice Customer;
  LocalAccessChoice Local;
};
base::Result<cspapplication::MediaSignalHandler> MediaSignalChain(
    const MediaAuthorities& a, cspapplication::MediaSignalHandler host);
// Only the local access choice counts for permits.
base::Result<cspapplication::MediaPermitHandler> MediaPermitChain(
    const MediaAuthorities& a, cspapplication::MediaPermitHandler host);

}  // namespace cspapplicationruntime
