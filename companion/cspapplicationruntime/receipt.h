// ConnectionReceiptLifecycle: drives one channel's signed connection receipt
// file so that it ends exactly once.
//
// States, when enabled:
//   unbegun --ApplicationReady--> begun --ApplicationDrained--> finished
//   unbegun --CloseIncomplete--> finished (no file)
//   begun   --CloseIncomplete--> finished (file closed without end statement)
// A begun lifecycle whose end failed stays begun, so the later
// CloseIncomplete still closes the file. Nothing leaves finished. A disabled
// lifecycle has no states: every operation succeeds and writes nothing.
//
// The host calls ApplicationReady when the channel's application is ready,
// ApplicationDrained with the end reason when it drained, and CloseIncomplete
// on every way out of serving (a no-op after a successful drain).
//
// Locking: mu_ serialises the four operations; the receipt handle has its own
// lock. The receipt writer is reached through ReceiptBegin, so the lifecycle
// holds mu_ across Begin/End/CloseIncomplete of the handle only.
//
//   ConnectionReceiptLifecycle life(config);
//   if (auto err = life.ApplicationReady(start)) ...;
//   ... serve ...
//   life.ApplicationDrained(end, "normal_session_end");
//   life.CloseIncomplete();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"
#include "companion/cspconnectionreceipt/receipt.h"

namespace cspapplicationruntime {

inline const base::FixedError ErrReceiptLifecycleNotReady{"connection receipt lifecycle not ready"};
inline const base::FixedError ErrReceiptLifecycleFinished{"connection receipt lifecycle finished"};

// An endpoint and the granted rights as the receipt describes them: the
// receipt writer's own types.
using ReceiptEndpoint = cspconnectionreceipt::Endpoint;
using ReceiptGrantedRights = cspconnectionreceipt::GrantedRights;

// The presentation section of a receipt for one start time.
struct ReceiptPresentation {
  std::string Status;
  std::string Person;
  std::string Company;
  bool EmailConfirmed = false;
  base::WallTime IssuedAt;
  base::WallTime ValidUntil;
  friend bool operator==(const ReceiptPresentation&, const ReceiptPresentation&) = default;
};

// Signs the receipt's statements; the key stays with its owner.
using ReceiptSigner = std::function<base::Result<base::Bytes>(base::ByteView statement)>;

// What the receipt writer needs to begin a receipt file.
struct ReceiptStart {
  bool Enabled = false;
  std::string Directory;
  base::WallTime StartedAt;
  ReceiptEndpoint Companion;
  ReceiptEndpoint Controller;
  ReceiptPresentation Presentation;
  ReceiptGrantedRights GrantedRights;
  ReceiptSigner Signer;
  base::Reader* Random = nullptr;
};

// One open receipt file. Its operations are safe from any thread.
class ReceiptHandle {
 public:
  virtual ~ReceiptHandle() = default;
  // Writes the end statement; the reason is checked by the receipt.
  virtual base::Error End(base::WallTime endedAt, std::string_view reason) = 0;
  // Closes the file without end statement.
  virtual base::Error CloseIncomplete() = 0;
  virtual std::string Path() const = 0;
};

// Begins a receipt file; a null handle without error counts as none.
using ReceiptBegin =
    std::function<base::Result<std::shared_ptr<ReceiptHandle>>(const ReceiptStart&)>;
using ReceiptPresentationAt = std::function<ReceiptPresentation(base::WallTime start)>;

struct ConnectionReceiptLifecycleConfig {
  bool Enabled = false;
  std::string Directory;
  ReceiptEndpoint Companion;
  ReceiptEndpoint Controller;
  ReceiptGrantedRights GrantedRights;
  ReceiptPresentationAt PresentationAt;
  ReceiptSigner Signer;
  base::Reader* Random = nullptr;
  // The receipt writer.
  ReceiptBegin Begin;
};

class ConnectionReceiptLifecycle {
 public:
  explicit ConnectionReceiptLifecycle(ConnectionReceiptLifecycleConfig config)
      : config_(std::move(config)) {}
  ConnectionReceiptLifecycle(const ConnectionReceiptLifecycle&) = delete;
  ConnectionReceiptLifecycle& operator=(const ConnectionReceiptLifecycle&) = delete;

  // Begins the receipt at `start`. ErrReceiptLifecycleFinished once finished;
  // ErrReceiptLifecycleNotReady when begun already, without presentation
  // function or writer, or when the writer gave no receipt; the writer's
  // error unchanged (the lifecycle stays unbegun).
  base::Error ApplicationReady(base::WallTime start);
  // Ends the receipt with `reason`. ErrReceiptLifecycleFinished once
  // finished, ErrReceiptLifecycleNotReady before it was begun; the receipt's
  // error unchanged (the lifecycle stays begun).
  base::Error ApplicationDrained(base::WallTime end, std::string_view reason);
  // Finishes the lifecycle; closes a begun receipt without end statement and
  // returns that close's error. Nothing to do once finished.
  base::Error CloseIncomplete();
  // The open receipt's path, or empty before it was begun.
  std::string Path() const;

 private:
  mutable std::mutex mu_;
  const ConnectionReceiptLifecycleConfig config_;
  std::shared_ptr<ReceiptHandle> handle_;
  bool ready_ = false;
  bool finished_ = false;
};

// ApplicationReady etc. through a possibly absent lifecycle: an absent one
// refuses with ErrReceiptLifecycleNotReady (CloseIncomplete succeeds).
base::Error ApplicationReady(ConnectionReceiptLifecycle* life, base::WallTime start);
base::Error ApplicationDrained(ConnectionReceiptLifecycle* life, base::WallTime end,
                               std::string_view reason);
base::Error CloseIncomplete(ConnectionReceiptLifecycle* life);
std::string Path(const ConnectionReceiptLifecycle* life);

}  // namespace cspapplicationruntime
