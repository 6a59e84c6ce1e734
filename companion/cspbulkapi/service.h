// Service: the transfer operations of one application channel.
//
// The service answers the four operations of the "companion.transfer"
// catalog, "companion_transfer_upload", "companion_transfer_download",
// "companion_transfer_status" and "companion_transfer_cancel", as an
// operation interceptor in the channel's chain; every other call is left
// alone. File bytes never travel inside a call: a call only announces,
// prepares, observes or stops a transfer, the bytes move as bulk messages
// driven by the channel's controller (cspbulk::Controller), and the workspace
// (cspbulk::Workspace) decides what may be read and where a received file is
// published.
//
// Upload: the destination is authorised in the workspace, the transfer
// expected by the controller, and the call answers "ready"; once the receive
// store verified the file, the controller calls back and the workspace
// publishes it. The authorisation (and the destination directory a host path
// holds open) lives until the file is published, the transfer is cancelled
// by either side or released, or the channel closes; an upload under the id
// of one that ended (cancelled or failed) replaces it, so a retry is
// accepted. Download: the source is prepared (opened and hashed) and
// queued, and the call answers "awaiting_receiver"; the bytes go out only
// when the agent's side sends its ready message. A queued download is tied to
// the delivery of the call's response: held in `pending` until the response
// is about to be delivered, then by the delivery authority; if the response
// is never delivered (Abort, or the channel closes first) the transfer is
// released, so nothing stays queued for an answer the agent never received.
//
// Every claimed call answers a completed or failed result; failures carry a
// code, a message, retryable false and the effect "not_executed". Argument
// names are matched without regard to letter case, a later duplicate winning
// (arguments.h).
//
// Locking: `mu_` guards `pending_` and `closed_` only and is never held while
// the controller or the workspace is called; both serialise themselves. The
// verified-file callback runs on the controller's receive path and takes only
// the workspace's lock.
//
//   auto bulk = cspbulkapi::New(controller, workspace);
//   auto chain = linkapi::NewInterceptorChain({hostInterceptor, *bulk});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspbulk/controller.h"
#include "companion/cspbulk/workspace.h"
#include "companion/linkapi/call.h"

namespace cspbulkapi {

inline constexpr std::string_view kOperationUpload = "companion_transfer_upload";
inline constexpr std::string_view kOperationDownload = "companion_transfer_download";
inline constexpr std::string_view kOperationStatus = "companion_transfer_status";
inline constexpr std::string_view kOperationCancel = "companion_transfer_cancel";

inline const base::FixedError ErrServiceConfiguration{"bulk API service configuration rejected"};

class Service final : public linkapi::OperationInterceptor,
                      public linkapi::ResponseDeliveryPreparer,
                      public linkapi::ChannelLifecycleObserver {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Claims exactly the four operation names (compared byte for byte) and
  // answers them; `now` and `deadline` are not used, `ctx` only by cancel.
  linkapi::InterceptResult Intercept(const base::Context& ctx, const linkapi::Call& call,
                                     linkapi::SystemTime now,
                                     const linkapi::CallDeadline& deadline) override;

  // For a download answered under the call's request id: the authority that
  // keeps the queued transfer on Commit and releases it on Abort. None for
  // anything else. Never an error.
  base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const linkapi::Call& call, std::string_view response) override;

  // Releases every download whose response has not reached delivery, drops
  // every upload authorisation and closes the workspace. The controller is
  // closed by its owner.
  void ChannelClosed(const linkapi::ApplicationBinding& binding) override;

 private:
  friend base::Result<std::shared_ptr<Service>> New(std::shared_ptr<cspbulk::Controller> controller,
                                                    std::shared_ptr<cspbulk::Workspace> workspace);
  Service(std::shared_ptr<cspbulk::Controller> controller,
          std::shared_ptr<cspbulk::Workspace> workspace)
      : controller_(std::move(controller)), workspace_(std::move(workspace)) {}

  linkapi::Result Upload(const linkapi::Call& call);
  linkapi::Result Download(const linkapi::Call& call);
  linkapi::Result Status(const linkapi::Call& call);
  linkapi::Result Cancel(const base::Context& ctx, const linkapi::Call& call);
  // Releases the ended (cancelled or failed) upload of this id, so that a
  // retry under the same id replaces it; false when there is none.
  bool ReplaceEndedUpload(const std::string& transferID);

  const std::shared_ptr<cspbulk::Controller> controller_;
  const std::shared_ptr<cspbulk::Workspace> workspace_;
  std::mutex mu_;
  std::map<std::string, std::string> pending_;  // request id -> transfer id
  bool closed_ = false;
};

// A service over the channel's controller and workspace (both required, else
// ErrServiceConfiguration). It registers the verified-file callback that
// publishes received files through the workspace; that registration's error
// is answered and no service made.
base::Result<std::shared_ptr<Service>> New(std::shared_ptr<cspbulk::Controller> controller,
                                           std::shared_ptr<cspbulk::Workspace> workspace);

}  // namespace cspbulkapi
