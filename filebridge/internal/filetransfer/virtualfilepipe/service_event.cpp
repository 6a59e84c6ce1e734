#include "filebridge/internal/filetransfer/virtualfilepipe/service_event.h"

#include <limits>

#include "filebridge/internal/filetransfer/service_json.h"

namespace virtualfilepipe {

int StageNumber(const std::string& state) {
  if (state == "transferring") return 1;
  if (state == "verifying") return 2;
  if (state == "committing") return 3;
  if (state == "completed") return 4;
  return 0;
}

namespace {

base::Result<ServiceEvent> DecodeEvent(const base::ClassicValue& value) {
  auto object = filetransfer::AsObject(value);
  if (!object) return base::Fail(object.error());
  ServiceEvent e;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto sequence = filetransfer::IntegerMember(*object, "sequence", 0, kMax);
  auto job = filetransfer::StringMember(*object, "job");
  auto type = filetransfer::StringMember(*object, "type");
  auto error = filetransfer::StringMember(*object, "error");
  auto progress = filetransfer::ObjectMember(*object, "progress");
  auto question = filetransfer::ObjectMember(*object, "question");
  for (const base::Error& err :
       {sequence ? base::Error() : sequence.error(), job ? base::Error() : job.error(),
        type ? base::Error() : type.error(), error ? base::Error() : error.error(),
        progress ? base::Error() : progress.error(), question ? base::Error() : question.error()})
    if (err) return base::Fail(err);
  e.Sequence = static_cast<std::uint64_t>(*sequence);
  e.Job = *job;
  e.Type = *type;
  e.Error = *error;
  if (*progress != nullptr) {
    e.HasProgress = true;
    auto state = filetransfer::StringMember(**progress, "state");
    auto bytes = filetransfer::IntegerMember(**progress, "bytes", 0, kMax);
    if (!state) return base::Fail(state.error());
    if (!bytes) return base::Fail(bytes.error());
    e.State = *state;
    e.Bytes = static_cast<std::uint64_t>(*bytes);
  }
  if (*question != nullptr) {
    e.HasQuestion = true;
    auto kind = filetransfer::StringMember(**question, "kind");
    if (!kind) return base::Fail(kind.error());
    e.QuestionKind = *kind;
  }
  return e;
}

}  // namespace

base::Result<std::vector<ServiceEvent>> DecodeServiceEvents(const base::ClassicValue& value) {
  std::vector<ServiceEvent> events;
  if (value.IsNull()) return events;
  const base::ClassicArray* list = value.AsArray();
  if (list == nullptr) return base::Fail(base::Wrap(filetransfer::ErrServiceJSON, "events"));
  for (const base::ClassicValue& v : *list) {
    auto e = DecodeEvent(v);
    if (!e) return base::Fail(e.error());
    events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace virtualfilepipe
