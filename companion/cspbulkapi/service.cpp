#include "companion/cspbulkapi/service.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "companion/cspbulkapi/arguments.h"

namespace cspbulkapi {
namespace {

constexpr std::string_view kArgumentsInvalid = "ARGUMENTS_INVALID";
constexpr std::string_view kDestinationRejected = "TRANSFER_DESTINATION_REJECTED";
constexpr std::string_view kSourceRejected = "TRANSFER_SOURCE_REJECTED";
constexpr std::string_view kUnavailable = "TRANSFER_UNAVAILABLE";
constexpr std::string_view kNotFound = "TRANSFER_NOT_FOUND";

linkapi::Result Failed(const linkapi::Call& call, std::string_view code, std::string_view message) {
  linkapi::Result r;
  r.RequestID = call.RequestID;
  r.State = std::string(linkapi::kStateFailed);
  r.Error = linkapi::APIError{
      std::string(code), std::string(message), false, std::string(linkapi::kEffectNotExecuted), {}};
  return r;
}

linkapi::Result Completed(const linkapi::Call& call, std::string json) {
  linkapi::Result r;
  r.RequestID = call.RequestID;
  r.State = std::string(linkapi::kStateCompleted);
  r.Result = std::move(json);
  return r;
}

// The upload's manifest from its arguments; the message of a refusal.
base::Result<cspbulk::Manifest> ManifestOf(const TransferArguments& args) {
  std::optional<base::Bytes> digest;
  if (args.SHA256.size() == 64) digest = base::FromHex(args.SHA256);
  cspbulk::Manifest manifest;
  manifest.TransferID = args.TransferRef;
  manifest.Direction = cspbulk::DirectionUpload;
  manifest.TotalSize = args.Size;
  const bool sized = digest && digest->size() == manifest.SHA256.size();
  if (sized) std::copy(digest->begin(), digest->end(), manifest.SHA256.begin());
  if (digest) base::Wipe(*digest);
  if (!sized) return base::Fail(base::Error::New("valid SHA-256 manifest required"));
  if (manifest.Validate(cspbulk::MaxTransferSize))
    return base::Fail(base::Error::New("bounded transfer manifest required"));
  return manifest;
}

// The "transfer_ref" of a status or cancel call, 16 to 128 bytes.
std::optional<std::string> TransferReference(const linkapi::Call& call) {
  auto args = ReadTransferArguments(call.Arguments, ArgumentSet::kReference);
  if (!args || args->TransferRef.size() < 16 || args->TransferRef.size() > 128) return std::nullopt;
  return args->TransferRef;
}

// The response-delivery authority of one download: Commit keeps the queued
// transfer, Abort releases it; whichever runs first decides.
class Delivery final : public linkapi::ResponseDeliveryCommit {
 public:
  Delivery(std::shared_ptr<cspbulk::Controller> controller, std::string transferID)
      : controller_(std::move(controller)), transferID_(std::move(transferID)) {}

  base::Error Commit() override {
    once_.exchange(true);  // the transfer stays queued for the ready message
    return base::Error();
  }
  void Abort() override {
    if (!once_.exchange(true)) (void)controller_->Release(transferID_);
  }

 private:
  std::atomic<bool> once_{false};
  const std::shared_ptr<cspbulk::Controller> controller_;
  const std::string transferID_;
};

}  // namespace

base::Result<std::shared_ptr<Service>> New(std::shared_ptr<cspbulk::Controller> controller,
                                           std::shared_ptr<cspbulk::Workspace> workspace) {
  if (!controller || !workspace) return base::Fail(ErrServiceConfiguration);
  std::shared_ptr<cspbulk::Workspace> publisher = workspace;
  if (base::Error err = controller->SetVerifiedReceiver(
          [publisher](const cspbulk::Manifest& manifest, const std::string& path) {
            auto published = publisher->CommitUpload(manifest.TransferID, path);
            return published ? base::Error() : published.error();
          }))
    return base::Fail(err);
  // An upload the peer ended (its cancel, a refused message, a refused file)
  // drops its authorisation, and with it the held destination directory.
  if (base::Error err = controller->SetIncomingEndedReceiver(
          [publisher](const std::string& transferID) { publisher->CancelUpload(transferID); }))
    return base::Fail(err);
  return std::shared_ptr<Service>(new Service(std::move(controller), std::move(workspace)));
}

linkapi::InterceptResult Service::Intercept(const base::Context& ctx, const linkapi::Call& call,
                                            linkapi::SystemTime, const linkapi::CallDeadline&) {
  if (call.Operation == kOperationUpload) return {Upload(call), true};
  if (call.Operation == kOperationDownload) return {Download(call), true};
  if (call.Operation == kOperationStatus) return {Status(call), true};
  if (call.Operation == kOperationCancel) return {Cancel(ctx, call), true};
  return {};
}

linkapi::Result Service::Upload(const linkapi::Call& call) {
  auto args = ReadTransferArguments(call.Arguments, ArgumentSet::kUpload);
  if (!args) return Failed(call, kArgumentsInvalid, "bounded upload arguments required");
  auto manifest = ManifestOf(*args);
  if (!manifest) return Failed(call, kArgumentsInvalid, manifest.error().Message());
  if (base::Error err = workspace_->AuthorizeUpload(args->Path, *manifest))
    return Failed(call, kDestinationRejected, err.Message());
  base::Error expected = controller_->ExpectIncoming(*manifest);
  if (base::Is(expected, cspbulk::ErrTransferExists) && ReplaceEndedUpload(manifest->TransferID))
    expected = controller_->ExpectIncoming(*manifest);
  if (expected) {
    workspace_->CancelUpload(manifest->TransferID);
    return Failed(call, kUnavailable, expected.Message());
  }
  return Completed(call, WriteUploadResult(*manifest, args->Path));
}

bool Service::ReplaceEndedUpload(const std::string& transferID) {
  auto progress = controller_->Status(transferID);
  if (!progress || progress->Direction != cspbulk::DirectionUpload ||
      (progress->State != cspbulk::StateCancelled && progress->State != cspbulk::StateFailed))
    return false;
  return !controller_->Release(transferID);
}

linkapi::Result Service::Download(const linkapi::Call& call) {
  auto args = ReadTransferArguments(call.Arguments, ArgumentSet::kDownload);
  if (!args) return Failed(call, kArgumentsInvalid, "bounded download arguments required");
  auto prepared = workspace_->PrepareDownload(args->Path, args->TransferRef);
  if (!prepared) return Failed(call, kSourceRejected, prepared.error().Message());
  const cspbulk::Manifest manifest = (*prepared)->Manifest();
  if (base::Error err = controller_->Queue(*prepared, nullptr))
    return Failed(call, kUnavailable, err.Message());
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !pending_.contains(call.RequestID)) {
      pending_.emplace(call.RequestID, manifest.TransferID);
      return Completed(call, WriteDownloadResult(manifest, args->Path));
    }
  }
  (void)controller_->Release(manifest.TransferID);
  return Failed(call, kUnavailable, "download delivery already pending");
}

linkapi::Result Service::Status(const linkapi::Call& call) {
  auto ref = TransferReference(call);
  if (!ref) return Failed(call, kArgumentsInvalid, "transfer_ref is required");
  auto progress = controller_->Status(*ref);
  if (!progress) return Failed(call, kNotFound, "transfer is not available");
  return Completed(call, WriteStatusResult(*progress));
}

linkapi::Result Service::Cancel(const base::Context& ctx, const linkapi::Call& call) {
  auto ref = TransferReference(call);
  if (!ref) return Failed(call, kArgumentsInvalid, "transfer_ref is required");
  workspace_->CancelUpload(*ref);
  if (controller_->Cancel(ctx, *ref, cspbulk::CancelCallerCancelled))
    return Failed(call, kNotFound, "transfer is not available");
  return Completed(call, WriteCancelResult(*ref));
}

base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> Service::PrepareResponseDelivery(
    const base::Context&, const linkapi::Call& call, std::string_view) {
  if (call.Operation != kOperationDownload) return nullptr;
  std::string transferID;
  {
    std::lock_guard lock(mu_);
    auto found = pending_.find(call.RequestID);
    if (found == pending_.end()) return nullptr;
    transferID = std::move(found->second);
    pending_.erase(found);
  }
  return std::make_unique<Delivery>(controller_, std::move(transferID));
}

void Service::ChannelClosed(const linkapi::ApplicationBinding&) {
  std::map<std::string, std::string> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(pending_);
  }
  for (const auto& [requestID, transferID] : taken) (void)controller_->Release(transferID);
  workspace_->CancelAll();
  (void)workspace_->Close();
}

}  // namespace cspbulkapi
