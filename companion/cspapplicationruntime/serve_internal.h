// The stages serveCommitted builds one served channel from: the agent call
// service and the dispatcher over it (Host::newServeCalls, serve_calls.cpp),
// then the handlers and the application server (Host::newServeServer,
// serve_server.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/wall_time.h"
#include "companion/cspcustomeraccess/local_session.h"

namespace attachsupervisor {
struct CommittedApplicationBinding;
}  // namespace attachsupervisor
namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace csplogin {
class SecureChannel;
}  // namespace csplogin
namespace cspcustomeraccess {
class Owner;
}  // namespace cspcustomeraccess
namespace cspapplicationlink {
class CallActionPolicy;
}  // namespace cspapplicationlink
namespace cspapplication {
class Dispatcher;
class Server;
struct MediaFileRoots;
}  // namespace cspapplication
namespace linkapi {
class OperationInterceptor;
class Service;
}  // namespace linkapi

namespace cspapplicationruntime {

class BulkTransfer;
struct NativeSessionRights;

// What the channel's service is bound to; every member refers to the
// caller's own, alive for the call.
struct serveCallsRequest {
  const attachsupervisor::CommittedApplicationBinding& binding;
  const std::string& sessionID;
  base::WallTime expiry;
  std::uint64_t sequenceBase = 0;
  const std::shared_ptr<linkapi::OperationInterceptor>& interceptor;
  const std::function<base::WallTime()>& maintenance;
  const std::optional<cspcustomeraccess::LocalSession>& local;
  const cspcustomeraccess::LocalAccessReader& bound;
  const std::shared_ptr<cspcustomeraccess::Owner>& owner;               // may be null
  const std::shared_ptr<cspapplicationlink::CallActionPolicy>& policy;  // may be null
  base::WallTime start;  // the catalog's time of the availability
};

// The service is kept for the channel's whole serving, next to the
// dispatcher that calls it.
struct serveCalls {
  std::shared_ptr<linkapi::Service> service;
  std::shared_ptr<cspapplication::Dispatcher> dispatcher;
};

// What the channel's server is built over; every member refers to the
// caller's own, alive for the call. A failure has run the undo steps the
// caller's stage needs, and `stage` names the stage it is reported under.
struct serveServerRequest {
  const std::shared_ptr<cspcarrier::Conn>& connection;
  const std::shared_ptr<csplogin::SecureChannel>& secure;
  const attachsupervisor::CommittedApplicationBinding& binding;
  const std::shared_ptr<cspapplication::Dispatcher>& dispatcher;
  const cspapplication::MediaFileRoots& mediaRoots;
  const NativeSessionRights& rights;
  bool customerRuntime = false;               // the channel has a customer runtime owner
  const std::shared_ptr<BulkTransfer>& bulk;  // may be null
  const base::Context& operations;
  const std::function<base::WallTime()>& maintenance;
  const base::CancelFunc& cancelOperations;
  const std::function<void()>& undoBulk;
  std::string_view& stage;
};

}  // namespace cspapplicationruntime
