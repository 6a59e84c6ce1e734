// The file service's paste job events, as the bridge reads them from the
// "events" result: a list of objects read leniently (service_json.h). The
// bridge reads "sequence", "job", "type", "error", "progress" ("state",
// "bytes") and "question" ("kind"); every other member is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/classic_json.h"
#include "base/error.h"

namespace virtualfilepipe {

struct ServiceEvent {
  std::uint64_t Sequence = 0;
  std::string Job;
  std::string Type;  // "progress", "question", "finished" or another, ignored
  bool HasProgress = false;
  std::string State;  // of "progress"
  std::uint64_t Bytes = 0;
  bool HasQuestion = false;
  std::string QuestionKind;
  std::string Error;
};

// The stage number of a progress "state": "transferring" 1, "verifying" 2,
// "committing" 3, "completed" 4, any other 0.
int StageNumber(const std::string& state);

// A null result is no events. Errors: filetransfer::ErrServiceJSON for a
// result that is not a list, an element that is not an object, or a member
// of the wrong kind (a negative or fractional number included).
base::Result<std::vector<ServiceEvent>> DecodeServiceEvents(const base::ClassicValue& value);

}  // namespace virtualfilepipe
