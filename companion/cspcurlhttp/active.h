// The record of one redeemed attachment's live application inside the curl
// front (server.h). Internal to the package.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/cspcurlhttp/server.h"

namespace cspcurlhttp {

class activeApplication final : public cspcurlruntime::ApplicationRuntimeTarget,
                                public std::enable_shared_from_this<activeApplication> {
 public:
  activeApplication(std::weak_ptr<Server> server, const cspcurl::AttachmentID& id,
                    std::shared_ptr<Application> application, base::CancelableContext operations)
      : server_(std::move(server)),
        id_(id),
        application_(std::move(application)),
        operations_(std::move(operations)) {}

  // The supervisor's drain: no new requests; the context ends at `deadline`.
  void BeginDrain(base::WallTime deadline) override;
  // The supervisor closed the attachment: detach, retire at the manager and
  // close the application on a task of its own once its requests are done.
  void CloseFromSupervisor() override;

  // Takes the registration out (once) and releases it.
  void unregister();
  // Closes the application once its deliveries and uses are over; the
  // Application's close error.
  base::Error closeApplication();
  // Mu held.
  void stopExpiryTimerLocked(Server& server);

  const cspcurl::AttachmentID& id() const { return id_; }
  const base::Context& context() const { return operations_.ctx; }

 private:
  friend class Server;
  friend class ServerTestPeer;

  const std::weak_ptr<Server> server_;
  const cspcurl::AttachmentID id_;

  std::mutex mu_;
  std::shared_ptr<Application> application_;
  const base::CancelableContext operations_;
  std::shared_ptr<cspcurlruntime::ApplicationRuntimeRegistration> registration_;
  base::Timer timer_;
  bool timerArmed_ = false;
  base::Timer drainTimer_;
  base::WaitGroup uses_;
  base::WaitGroup deliveries_;
  bool draining_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool counted_ = false;
};

}  // namespace cspcurlhttp
