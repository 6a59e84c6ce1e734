#include "filebridge/internal/filetransfer/decision.h"

#include <algorithm>

namespace filetransfer {

std::vector<std::string> NameChoices() { return {"rename", "skip", "cancel"}; }

base::Result<Decision> policy::ask(const base::Context& ctx, const Question& question) {
  const std::string key = KeyOf(question);
  if (auto it = remembered_.find(key); it != remembered_.end()) {
    Decision remembered = it->second;
    if (question.Kind == "name") remembered.Name = question.Suggested;
    return remembered;
  }
  if (!decide_)
    return base::Fail(base::Error::Hiding(
        "decision required: " + question.Kind + ": " + question.Name, ErrDecisionRequired));
  auto decision = decide_(ctx, question);
  if (!decision) return decision;
  if (std::find(question.Choices.begin(), question.Choices.end(), decision->Action) ==
      question.Choices.end())
    return base::Fail(ErrInvalidDecision);
  if (decision->ForAll) remembered_[key] = *decision;
  return decision;
}

base::Result<std::string> policy::name(const base::Context& ctx, std::string_view name) {
  Suggestion first = rules_.Suggest(name);
  if (first.Reason.empty()) return std::move(first.Name);
  Question question{
      "", "name", std::string(name), std::move(first.Name), std::move(first.Reason), NameChoices()};
  for (;;) {
    auto decision = ask(ctx, question);
    if (!decision) return base::Fail(decision.error());
    if (decision->Action == "skip") return base::Fail(errSkip);
    if (decision->Action == "cancel") return base::Fail(base::ErrCanceled);
    const std::string corrected = decision->Name.empty() ? question.Suggested : decision->Name;
    Suggestion again = rules_.Suggest(corrected);
    if (again.Reason.empty()) return std::move(again.Name);
    // A remembered answer that gives an invalid name would be asked for ever.
    remembered_.erase(KeyOf(question));
    question.Suggested = std::move(again.Name);
  }
}

}  // namespace filetransfer
