// Lane connection streams: the stream commands, delivery, reading and
// writing with deadlines, closing and the memory of closed streams.
#include "companion/cmd/qs-companion/mobilelane/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <map>

#include "base/encoding.h"
#include "base/worker_pool.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"

namespace mobilelane {
namespace {

struct handoverPayload {
  std::optional<std::string> HandoverAttempt;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&handoverPayload::HandoverAttempt>("handover_attempt"));
  }
};

// Text checked by ValidBase64urlChunk always decodes.
base::Bytes DecodeChecked(std::string_view text) {
  std::optional<base::Bytes> bytes = base::DecodeBase64urlStrict(text, kMaxChunkBytes);
  return bytes ? std::move(*bytes) : base::Bytes();
}

}  // namespace

bool ValidBase64urlChunk(std::string_view text, std::size_t maxBytes) {
  static constexpr auto kValue = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  const std::size_t rest = text.size() % 4;
  if (text.empty() || rest == 1) return false;
  const std::size_t bytes = text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
  if (bytes > maxBytes) return false;
  std::int8_t all = 0;
  for (char c : text) all |= kValue[static_cast<unsigned char>(c)];
  if (all < 0) return false;
  // The bits of the last character that belong to no byte must be zero.
  const std::int8_t last = kValue[static_cast<unsigned char>(text.back())];
  if (rest == 2) return (last & 0x0f) == 0;
  if (rest == 3) return (last & 0x03) == 0;
  return true;
}

base::Error ErrStreamTimeout() {
  static const base::Error err =
      base::Error::Typed(std::make_shared<timeoutError>(), cspcarrier::ErrIOTimeout);
  return err;
}

mobileProductStream::mobileProductStream(std::weak_ptr<stdioMobileProductLane> lane, std::string id,
                                         std::string handoverAttempt)
    : lane_(std::move(lane)), id_(std::move(id)), handoverAttempt_(std::move(handoverAttempt)) {}

std::uint64_t mobileProductStream::inSequence() {
  std::lock_guard lock(mu_);
  return inSequence_;
}

base::Error mobileProductStream::deliver(std::string_view kind, std::uint64_t sequence,
                                         std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_ || sequence != inSequence_ + 1) return ErrStreamSequence;
  inSequence_ = sequence;
  if (kind == "stream_reset" || kind == "stream_half_close") {
    if (!data.empty()) return kind == "stream_reset" ? ErrStreamReset : ErrStreamHalfClose;
    base::Error end = kind == "stream_reset" ? base::ErrUnexpectedEOF : base::ErrEOF;
    if (!terminal_) terminal_ = end;
    packets_.TryPut(packet{{}, end});
    return base::Error();
  }
  if (data.empty()) return ErrEmptyChunk;
  if (!ValidBase64urlChunk(data, kMaxChunkBytes)) return ErrChunk;
  if (!packets_.TryPut(packet{std::string(data), base::Error()})) return ErrBackpressure;
  return base::Error();
}

void mobileProductStream::finish(base::Error err) {
  std::lock_guard lock(mu_);
  if (!terminal_) terminal_ = err;
  packets_.TryPut(packet{{}, err});
}

base::IOResult mobileProductStream::Read(base::MutableByteView buf) {
  if (buf.empty()) return {0, base::Error()};
  std::lock_guard readLock(readMu_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (readOffset_ < readBuffer_.size()) {
      std::size_t n = std::min(buf.size(), readBuffer_.size() - readOffset_);
      std::memcpy(buf.data(), readBuffer_.data() + readOffset_, n);
      readOffset_ += n;
      if (readOffset_ == readBuffer_.size()) {
        readBuffer_.clear();
        readOffset_ = 0;
      }
      return {static_cast<std::int64_t>(n), base::Error()};
    }
    std::optional<packet> next = packets_.TryTake();
    if (!next) {
      if (terminal_) return {0, terminal_};
      cspcarrier::Deadline until = readUntil_;
      std::shared_ptr<stdioMobileProductLane> lane = lane_.lock();
      if (!lane) return {0, ErrClosedPipe};
      lock.unlock();
      base::Result<packet> waited = [&]() -> base::Result<packet> {
        base::Context laneDone = lane->Done();
        if (!until) return packets_.Take(laneDone);
        if (*until <= lane->clock_.Now()) return base::Fail(ErrStreamTimeout());
        base::CancelableContext dl = base::WithDeadline(laneDone, *until, lane->clock_);
        base::Result<packet> got = packets_.Take(dl.ctx);
        dl.cancel();
        return got;
      }();
      if (!waited) {
        if (lane->Done().Done()) {
          // The lane's lock comes before the stream's: read its failure first.
          base::Error failure = lane->laneFailure();
          // The shutdown finishes every stream; its packet may be queued now.
          lock.lock();
          if (std::optional<packet> last = packets_.TryTake()) {
            if (last->err) return {0, last->err};
            readBuffer_ = DecodeChecked(last->text);
            readOffset_ = 0;
            continue;
          }
          return {0, failure};
        }
        return {0, ErrStreamTimeout()};
      }
      lock.lock();
      next.emplace(std::move(*waited));
    }
    if (next->err) return {0, next->err};
    readBuffer_ = DecodeChecked(next->text);
    readOffset_ = 0;
  }
}

base::IOResult mobileProductStream::Write(base::ByteView data) {
  if (data.empty()) return {0, base::Error()};
  // While one chunk waits for the parent's answer, the next one is encoded
  // on a shared worker; every encoding is waited for before Write returns,
  // so none outlives the caller's bytes.
  auto encodeAhead = [](base::ByteView chunk) {
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = promise->get_future();
    base::SharedWorkers().Post(
        [promise, chunk] { promise->set_value(base::EncodeBase64url(chunk)); });
    return future;
  };
  auto chunkAt = [&](std::size_t offset) {
    return data.subspan(offset, std::min(data.size() - offset, kMaxChunkBytes));
  };
  std::string text = base::EncodeBase64url(chunkAt(0));
  std::int64_t written = 0;
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t size = chunkAt(offset).size();
    std::uint64_t sequence;
    cspcarrier::Deadline until;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {written, terminal_ ? terminal_ : ErrClosedPipe};
      sequence = ++outSequence_;
      until = writeUntil_;
    }
    std::shared_ptr<stdioMobileProductLane> lane = lane_.lock();
    if (!lane) return {written, ErrClosedPipe};
    std::optional<std::future<std::string>> next;
    if (offset + size < data.size()) next = encodeAhead(chunkAt(offset + size));
    base::CancelableContext ctx =
        until ? base::WithDeadline(base::Context::Background(), *until, lane->clock_)
              : base::WithCancel(base::Context::Background());
    base::Result<std::string> r = lane->call(ctx.ctx, "stream_data", "", sequence, id_, text);
    ctx.cancel();
    if (next) text = next->get();
    if (!r) return {written, r.error()};
    written += static_cast<std::int64_t>(size);
    offset += size;
  }
  return {written, base::Error()};
}

base::Error mobileProductStream::Close() {
  std::call_once(once_, [this] {
    std::uint64_t sequence;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      sequence = ++outSequence_;
    }
    std::shared_ptr<stdioMobileProductLane> lane = lane_.lock();
    if (lane) {
      base::CancelableContext ctx =
          base::WithTimeout(base::Context::Background(), std::chrono::seconds(1), lane->clock_);
      (void)lane->call(ctx.ctx, "stream_close", "", sequence, id_, "");
      ctx.cancel();
      lane->retireStream(shared_from_this());
    }
    finish(ErrClosedPipe);
  });
  return base::Error();
}

base::Error mobileProductStream::SetDeadline(cspcarrier::Deadline t) {
  std::lock_guard lock(mu_);
  readUntil_ = t;
  writeUntil_ = t;
  return base::Error();
}

base::Error mobileProductStream::SetReadDeadline(cspcarrier::Deadline t) {
  std::lock_guard lock(mu_);
  readUntil_ = t;
  return base::Error();
}

base::Error mobileProductStream::SetWriteDeadline(cspcarrier::Deadline t) {
  std::lock_guard lock(mu_);
  writeUntil_ = t;
  return base::Error();
}

// ---- The lane's side --------------------------------------------------------

base::Error stdioMobileProductLane::handleStreamOpen(const mobileProductLaneCommand& command) {
  if (!ValidLaneIdentifier(command.StreamID) || !command.CorrelationID.empty() ||
      command.StreamSequence != 0 || !command.Data.empty())
    return ErrStreamOpen;
  std::string attempt;
  if (!command.Payload.Text.empty()) {
    handoverPayload payload;
    std::map<std::string, cspwire::JSONRaw> members;
    if (cspwire::DecodeJSONObject(command.Payload.Text, kMaxPayloadBytes, members) ||
        members.size() != 1 ||
        cspwire::DecodeJSONObject(command.Payload.Text, kMaxPayloadBytes, payload) ||
        !payload.HandoverAttempt || !ValidLaneToken(*payload.HandoverAttempt))
      return ErrStreamHandover;
    attempt = *payload.HandoverAttempt;
  }
  std::shared_ptr<mobileProductStream> stream;
  {
    std::lock_guard lock(mu_);
    if (streams_.size() >= kMaxOpenStreams || streams_.contains(command.StreamID) ||
        closedStreams_.contains(command.StreamID))
      return ErrStreamCapacity;
    stream = std::make_shared<mobileProductStream>(weak_from_this(), command.StreamID, attempt);
    streams_.emplace(command.StreamID, stream);
  }
  if (!logins_.TryPut(stream)) {
    removeStream(stream);
    return ErrStreamQueueFull;
  }
  return base::Error();
}

base::Error stdioMobileProductLane::handleStreamEvent(const mobileProductLaneCommand& command) {
  if (!ValidLaneIdentifier(command.StreamID) || !command.CorrelationID.empty() ||
      !command.Payload.Text.empty())
    return ErrStreamEvent;
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(command.StreamID); it != streams_.end())
    return it->second->deliver(command.Kind, command.StreamSequence, command.Data);
  if (auto it = closedStreams_.find(command.StreamID); it != closedStreams_.end()) {
    if (command.Kind != "stream_data" && command.Data.empty() &&
        command.StreamSequence == it->second + 1) {
      closedStreams_.erase(it);
      std::erase(closedOrder_, command.StreamID);
      return base::Error();
    }
  }
  return base::Error::New("unknown stream for " + command.Kind);
}

void stdioMobileProductLane::retireStream(const std::shared_ptr<mobileProductStream>& stream) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream->ID());
  if (it == streams_.end() || it->second != stream) return;
  std::uint64_t last = stream->inSequence();
  streams_.erase(it);
  if (closedOrder_.size() >= kRememberedStreams) {
    closedStreams_.erase(closedOrder_.front());
    closedOrder_.pop_front();
  }
  closedOrder_.push_back(stream->ID());
  closedStreams_[stream->ID()] = last;
}

void stdioMobileProductLane::removeStream(const std::shared_ptr<mobileProductStream>& stream) {
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream->ID());
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
  stream->finish(ErrClosedPipe);
}

base::Result<std::shared_ptr<mobileProductStream>> stdioMobileProductLane::AcceptMobileLogin(
    const base::Context& ctx) {
  if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
  base::CancelableContext scope = base::WithCancel(ctx);
  base::ContextLink laneLink = scope.cancel.Link(done_.ctx);
  base::ContextLink ownerLink = scope.cancel.Link(mobileDone_.ctx);
  base::Result<std::shared_ptr<mobileProductStream>> got = logins_.Take(scope.ctx);
  laneLink.Undo();
  ownerLink.Undo();
  scope.cancel();
  if (!got) {
    if (done_.ctx.Done()) return base::Fail(laneFailure());
    if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
    return base::Fail(ctx.Err());
  }
  if (!*got) return base::Fail(ErrLoginLaneClosed);
  if (mobileDone_.ctx.Done()) {
    (*got)->Close();
    return base::Fail(errMobileOwnerEnded);
  }
  return got;
}

}  // namespace mobilelane
