// The Target's scope and stream records and its wire encodings.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"
#include "companion/cspmediaworker/target.h"

namespace cspmediaworker {

struct targetStream {
  std::string id;                // the request's "stream_id"
  std::uint64_t generation = 0;  // the worker's, 0 until it is ready
  std::string state = "starting";
  base::Context ctx;
  base::CancelFunc cancel;
  base::OneSlot<std::string> answer;  // the payload of the worker's answer
};

struct targetScope {
  base::WaitGroup tasks;  // Handle calls, event loops, renewal loops
  base::Signal done;
  bool closing = false;  // guarded by the Target lock
  std::mutex mu;         // guards streams and the streams' fields
  base::Context ctx;     // the channel's
  std::shared_ptr<worker::Owner> owner;
  std::map<std::string, std::shared_ptr<targetStream>, std::less<>> streams;
  base::ContextCallback finisher;
};

// The worker's answer event payload.
struct workerAnswer {
  std::string SDP;
  std::string Codec;
  bool Hardware = false;
  std::string Error;
};

void wipe(std::string& s);
void wipe(base::Bytes& b);

// The request as JSON (members left out when empty); the caller wipes it.
std::string encodeRequest(const cspapplication::MediaSignalRequest& request);
// A MediaSignalResponse of state `state` (no SDP, codec or hardware).
base::Bytes encodeState(const cspapplication::MediaSignalRequest& request, std::string_view state);
base::Bytes encodeAnswer(const cspapplication::MediaSignalRequest& request,
                         const workerAnswer& answer);
// The "start" command; the caller wipes it.
std::string encodeStartCommand(const cspapplication::MediaSignalRequest& request,
                               const icehandoff::Participant* participant,
                               const std::optional<cspapplication::MediaFileRoots>& roots);
// The "ice" command; the caller wipes it.
std::string encodeIceCommand(const icehandoff::Participant& participant);

// One worker event line: its "type" and "payload" (the payload re-encoded).
struct workerEvent {
  std::string type;
  std::string payload;
};
std::optional<workerEvent> decodeEvent(std::string_view line);
std::optional<workerAnswer> decodeAnswer(std::string_view payload);
std::optional<std::string> decodeConnectionState(std::string_view payload);
// The "node_id" of credentials JSON.
std::optional<std::string> credentialsNode(base::ByteView credentials);

}  // namespace cspmediaworker
