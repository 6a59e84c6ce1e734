#include "companion/cspapplicationruntime/receipt.h"

namespace cspapplicationruntime {

base::Error ConnectionReceiptLifecycle::ApplicationReady(base::WallTime start) {
  std::lock_guard lock(mu_);
  if (!config_.Enabled) return {};
  if (finished_) return ErrReceiptLifecycleFinished;
  if (ready_ || !config_.PresentationAt || !config_.Begin) return ErrReceiptLifecycleNotReady;
  ReceiptStart s;
  s.Enabled = true;
  s.Directory = config_.Directory;
  s.StartedAt = start;
  s.Companion = config_.Companion;
  s.Controller = config_.Controller;
  s.Presentation = config_.PresentationAt(start);
  s.GrantedRights = config_.GrantedRights;
  s.Signer = config_.Signer;
  s.Random = config_.Random;
  auto handle = config_.Begin(s);
  if (!handle) return handle.error();
  if (!*handle) return ErrReceiptLifecycleNotReady;
  handle_ = std::move(*handle);
  ready_ = true;
  return {};
}

base::Error ConnectionReceiptLifecycle::ApplicationDrained(base::WallTime end,
                                                           std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!config_.Enabled) return {};
  if (finished_) return ErrReceiptLifecycleFinished;
  if (!ready_) return ErrReceiptLifecycleNotReady;
  if (auto err = handle_->End(end, reason)) return err;
  finished_ = true;
  return {};
}

base::Error ConnectionReceiptLifecycle::CloseIncomplete() {
  std::lock_guard lock(mu_);
  if (!config_.Enabled || finished_) return {};
  finished_ = true;
  if (!ready_) return {};
  return handle_->CloseIncomplete();
}

std::string ConnectionReceiptLifecycle::Path() const {
  std::lock_guard lock(mu_);
  return ready_ ? handle_->Path() : std::string();
}

base::Error ApplicationReady(ConnectionReceiptLifecycle* life, base::WallTime start) {
  return life ? life->ApplicationReady(start) : ErrReceiptLifecycleNotReady;
}
base::Error ApplicationDrained(ConnectionReceiptLifecycle* life, base::WallTime end,
                               std::string_view reason) {
  return life ? life->ApplicationDrained(end, reason) : ErrReceiptLifecycleNotReady;
}
base::Error CloseIncomplete(ConnectionReceiptLifecycle* life) {
  return life ? life->CloseIncomplete() : base::Error();
}
std::string Path(const ConnectionReceiptLifecycle* life) {
  return life ? life->Path() : std::string();
}

}  // namespace cspapplicationruntime
