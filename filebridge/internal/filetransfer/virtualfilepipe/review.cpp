#include "filebridge/internal/filetransfer/virtualfilepipe/review.h"

#include "filebridge/internal/filetransfer/service_json.h"

namespace virtualfilepipe {
namespace {

base::ClassicValue JobArgs(const std::string& job) {
  base::ClassicObject args;
  args.Set("job", base::ClassicValue::String(job));
  return base::ClassicValue::Object(std::move(args));
}

struct ReviewAnswer {
  bool ready = false;
  std::vector<std::string> names;
  std::string error;
};

base::Result<ReviewAnswer> DecodeAnswer(const base::ClassicValue& value) {
  auto object = filetransfer::AsObject(value);
  if (!object) return base::Fail(ErrInvalidReviewResponse);
  auto ready = filetransfer::BoolMember(*object, "ready");
  auto names = filetransfer::ArrayMember(*object, "names");
  auto error = filetransfer::StringMember(*object, "error");
  if (!ready || !names || !error) return base::Fail(ErrInvalidReviewResponse);
  ReviewAnswer answer{*ready, {}, *error};
  if (*names != nullptr) {
    for (const base::ClassicValue& name : **names) {
      // A null name reads as empty, as a missing member does.
      if (name.IsNull()) {
        answer.names.emplace_back();
        continue;
      }
      const std::string* text = name.AsString();
      if (text == nullptr) return base::Fail(ErrInvalidReviewResponse);
      answer.names.push_back(*text);
    }
  }
  return answer;
}

}  // namespace

base::Result<std::vector<std::string>> reviewNames(const base::Context& ctx, API& api,
                                                   const std::string& offerID,
                                                   std::span<const std::string> paths,
                                                   base::ContinuousClock& clock) {
  base::ClassicObject args;
  args.Set("offerID", base::ClassicValue::String(offerID));
  base::ClassicArray list;
  for (const std::string& p : paths) list.push_back(base::ClassicValue::String(p));
  args.Set("paths", base::ClassicValue::Array(std::move(list)));
  auto started =
      api.Call(ctx, "local", "reviewNames", base::ClassicValue::Object(std::move(args)), 0);
  if (!started) return base::Fail(started.error());
  std::string job;
  if (auto object = filetransfer::AsObject(*started)) {
    if (auto text = filetransfer::StringMember(*object, "job")) job = *text;
  }
  if (job.empty()) return base::Fail(ErrReviewNotStarted);

  // An unfinished job is withdrawn on every way out, under its own limit: the
  // caller's context may be the very reason for leaving.
  auto withdraw = [&] {
    auto [cancelCtx, cancel] =
        base::WithTimeout(base::Context::Background(), kReviewCancelLimit, clock);
    (void)api.Call(cancelCtx, "local", "cancel", JobArgs(job), 0);
    cancel();
  };
  for (;;) {
    if (ctx.WaitFor(kReviewPollInterval, clock)) {
      withdraw();
      return base::Fail(ctx.Err());
    }
    auto polled = api.Call(ctx, "local", "takeNameReview", JobArgs(job), 0);
    if (!polled) {
      withdraw();
      return base::Fail(polled.error());
    }
    auto answer = DecodeAnswer(*polled);
    if (!answer) {
      withdraw();
      return base::Fail(answer.error());
    }
    if (!answer->ready) continue;
    if (!answer->error.empty()) return base::Fail(base::Error::New(answer->error));
    return std::move(answer->names);
  }
}

}  // namespace virtualfilepipe
