// The lane's lifecycle: construction, the read and poll tasks' start, the
// shutdown and the end; the calls are in lane_call.cpp, the reading side in
// lane_read.cpp.
#include "companion/cmd/qs-companion/mobilelane/lane.h"

#include <utility>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"

namespace mobilelane {

base::Result<std::shared_ptr<stdioMobileProductLane>> newStdioMobileProductLane(
    std::unique_ptr<base::Reader> reader, std::unique_ptr<base::Writer> writer,
    std::string_view sessionID, base::ByteView controlEpoch, LaneOptions options) {
  if (!reader || !writer || !ValidLaneIdentifier(sessionID) || controlEpoch.size() != 32 ||
      base::crypto::IsAllZero(controlEpoch))
    return base::Fail(ErrLaneConfiguration);
  std::unique_ptr<LineReader> lines;
  if (auto* given = dynamic_cast<LineReader*>(reader.get());
      given != nullptr && given->Capacity() >= kReadBufferBytes) {
    reader.release();
    lines.reset(given);
  } else {
    lines = std::make_unique<LineReader>(std::move(reader), kReadBufferBytes);
  }
  std::unique_ptr<BufferedWriter> out;
  if (auto* given = dynamic_cast<BufferedWriter*>(writer.get());
      given != nullptr && given->Capacity() >= kWriteBufferBytes) {
    writer.release();
    out.reset(given);
  } else {
    out = std::make_unique<BufferedWriter>(std::move(writer), kWriteBufferBytes);
  }
  std::shared_ptr<stdioMobileProductLane> lane(
      new stdioMobileProductLane(std::move(lines), std::move(out), std::string(sessionID),
                                 base::EncodeBase64url(controlEpoch), std::move(options)));
  lane->start();
  return lane;
}

stdioMobileProductLane::stdioMobileProductLane(std::unique_ptr<LineReader> reader,
                                               std::unique_ptr<BufferedWriter> writer,
                                               std::string sessionID, std::string controlEpoch,
                                               LaneOptions options)
    : sessionID_(std::move(sessionID)),
      controlEpoch_(std::move(controlEpoch)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemContinuousClock()),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      done_(base::WithCancel(base::Context::Background())),
      mobileDone_(base::WithCancel(base::Context::Background())) {}

void stdioMobileProductLane::start() {
  readTask_ = std::thread([this] { readLoop(); });
  pollTask_ = std::thread([this] { pollLoop(); });
}

stdioMobileProductLane::~stdioMobileProductLane() {
  Close();
  if (pollTask_.joinable()) pollTask_.join();
  if (readTask_.joinable()) readTask_.join();
  mobileDone_.cancel();
}

void stdioMobileProductLane::Close() { shutdown(ErrClosedPipe); }

void stdioMobileProductLane::KeepTasksUntilExit() {
  if (pollTask_.joinable()) pollTask_.detach();
  if (readTask_.joinable()) readTask_.detach();
}

base::Error stdioMobileProductLane::laneFailureLocked() const {
  return closeErr_ ? closeErr_ : ErrClosedPipe;
}

base::Error stdioMobileProductLane::laneFailure() {
  std::lock_guard lock(mu_);
  return laneFailureLocked();
}

void stdioMobileProductLane::shutdown(base::Error err) {
  std::call_once(shutdownOnce_, [&] {
    std::map<std::string, std::shared_ptr<LaneQueue<laneResult>>> pending;
    std::map<std::string, std::shared_ptr<mobileProductStream>, std::less<>> streams;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closeErr_ = err;
      pending.swap(pending_);
      streams.swap(streams_);
      abandoned_.clear();
      closedStreams_.clear();
      closedOrder_.clear();
    }
    done_.cancel(err);
    for (auto& [id, slot] : pending) slot->TryPut(laneResult{{}, err});
    for (auto& [id, stream] : streams) stream->finish(err);
  });
}

}  // namespace mobilelane
