#include "companion/cspapplicationruntime/media_adapters.h"

#include <algorithm>

namespace cspapplicationruntime {
namespace {

using cspapplication::ChannelKey;
using cspapplication::ErrMediaSignaling;
using cspapplication::MediaSignalRequest;

base::Result<base::Bytes> refused() { return base::Fail(ErrMediaSignaling); }

bool hasAll(const std::vector<std::string>& have, std::initializer_list<std::string_view> need) {
  return std::all_of(need.begin(), need.end(), [&](std::string_view n) {
    return std::find(have.begin(), have.end(), n) != have.end();
  });
}

}  // namespace

cspapplication::MediaSignalHandler mediaSignalWithGrantedRoots(
    cspapplication::MediaFileRoots roots, cspapplication::MediaSignalHandler next) {
  return [roots = std::move(roots), next = std::move(next)](
             const base::Context& ctx, const ChannelKey& key,
             const MediaSignalRequest& req) -> base::Result<base::Bytes> {
    if (req.Kind != "files") return next(ctx, key, req);
    if (!roots.Valid()) return refused();
    return next(cspapplication::ContextWithMediaFileRoots(ctx, roots), key, req);
  };
}

cspapplication::MediaSignalHandler mediaSignalForCapabilities(
    std::vector<std::string> capabilities, cspapplication::MediaSignalHandler next) {
  return [caps = std::move(capabilities), next = std::move(next)](
             const base::Context& ctx, const ChannelKey& key,
             const MediaSignalRequest& req) -> base::Result<base::Bytes> {
    bool ok = false;
    if (req.Kind == "files") {
      ok = hasAll(caps, {"companion.files.read", "companion.files.write", "companion.transfer"});
    } else if (req.Kind == "video") {
      ok = hasAll(caps, {"companion.desktop.capture"}) &&
           (!req.Interactive || hasAll(caps, {"companion.input.pointer", "companion.input.keyboard",
                                              "companion.transfer"}));
    }
    if (!ok) return refused();
    return next(ctx, key, req);
  };
}

cspapplication::MediaSignalHandler mediaSignalForCustomerRuntime(
    std::shared_ptr<CustomerRuntimeOwner> owner, cspapplication::MediaSignalHandler next) {
  return [owner = std::move(owner), next = std::move(next)](
             const base::Context& ctx, const ChannelKey& key,
             const MediaSignalRequest& req) -> base::Result<base::Bytes> {
    if (req.Action == "stop") return next(ctx, key, req);
    if (!owner) return refused();
    auto rights = owner->Snapshot();
    if (!rights) return refused();
    if (req.Kind == "files") {
      if (!rights->MediaFilesAllowed) return refused();
    } else if (req.Kind == "video") {
      const std::uint64_t cap = rights->MaxStreamingBitrateKbps;
      if (cap == 0) return refused();
      if (req.Action == "start" &&
          (req.BitrateMbps <= 0 || static_cast<std::uint64_t>(req.BitrateMbps) > cap / 1000)) {
        return refused();
      }
    } else {
      return refused();
    }
    return next(ctx, key, req);
  };
}

cspapplication::MediaSignalHandler mediaSignalForLocalAccess(
    cspcustomeraccess::LocalAccessReader reader, cspapplication::MediaSignalHandler next) {
  return [reader = std::move(reader), next = std::move(next)](
             const base::Context& ctx, const ChannelKey& key,
             const MediaSignalRequest& req) -> base::Result<base::Bytes> {
    if (!reader) return refused();
    auto session = reader();
    if (!session || !session->Valid()) return refused();
    bool ok = false;
    if (req.Kind == "files") {
      ok = LocalFilesAllowed(*session) && !req.Interactive &&
           (!req.FileClipboard || LocalClipboardAllowed(*session));
    } else if (req.Kind == "video") {
      ok = LocalVideoAllowed(*session, req.Interactive) && !req.FileClipboard;
    }
    if (!ok) return refused();
    return next(ctx, key, req);
  };
}

cspapplication::MediaPermitHandler mediaPermitForLocalAccess(
    cspcustomeraccess::LocalAccessReader reader, cspapplication::MediaPermitHandler next) {
  return [reader = std::move(reader), next = std::move(next)](
             const base::Context& ctx, const ChannelKey& key,
             base::ByteView request) -> base::Result<base::Bytes> {
    if (!reader) return refused();
    auto session = reader();
    // The connection label is not checked here: only the video right.
    if (!session || !LocalVideoAllowed(*session, false)) return refused();
    return next(ctx, key, request);
  };
}

base::Result<cspapplication::MediaSignalHandler> MediaSignalChain(
    const MediaAuthorities& a, cspapplication::MediaSignalHandler host) {
  std::shared_ptr<CustomerRuntimeOwner> owner;
  cspcustomeraccess::LocalAccessReader reader;
  if (!chosenCustomer(a.Customer, &owner) || !chosenLocal(a.Local, &reader)) {
    return base::Fail(ErrMediaRestrictionUnset);
  }
  if (!host) return cspapplication::MediaSignalHandler();
  cspapplication::MediaSignalHandler h = std::move(host);
  if (reader) h = mediaSignalForLocalAccess(std::move(reader), std::move(h));
  if (owner) h = mediaSignalForCustomerRuntime(std::move(owner), std::move(h));
  h = mediaSignalForCapabilities(a.Capabilities, std::move(h));
  return mediaSignalWithGrantedRoots(a.Roots, std::move(h));
}

base::Result<cspapplication::MediaPermitHandler> MediaPermitChain(
    const MediaAuthorities& a, cspapplication::MediaPermitHandler host) {
  cspcustomeraccess::LocalAccessReader reader;
  if (!chosenLocal(a.Local, &reader)) return base::Fail(ErrMediaRestrictionUnset);
  if (!host) return cspapplication::MediaPermitHandler();
  if (!reader) return host;
  return mediaPermitForLocalAccess(std::move(reader), std::move(host));
}

}  // namespace cspapplicationruntime
