// Questions about names, the caller's answers, and the policy of one plan
// that asks them, remembers answers given "for all" and checks every answer
// against the name rules.
//
// Without a decision function every question fails the plan with
// "decision required: <kind>: <name>" (ErrDecisionRequired), which is how the
// bridge learns that a name needs the file service's review.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/names.h"

namespace filetransfer {

// A name was skipped; recognised by identity.
inline const base::FixedError errSkip{"item skipped"};
// The identity of "decision required: %s: %s".
inline const base::FixedError ErrDecisionRequired{"decision required"};
inline const base::FixedError ErrInvalidDecision{"invalid transfer decision"};

struct Question {
  std::string ID;                    // "id": empty in every question built here
  std::string Kind;                  // "kind": "name"
  std::string Name;                  // "name": the name in question
  std::string Suggested;             // "suggested": the proposal
  std::string Reason;                // "reason"
  std::vector<std::string> Choices;  // "choices": "rename", "skip", "cancel"
};

struct Decision {
  std::string Action;   // one of the question's choices
  std::string Name;     // for "rename"; empty takes the suggestion
  bool ForAll = false;  // apply to later questions of the same kind and reason
};

// The caller's answer to one question; a failure ends the plan.
using Decide = std::function<base::Result<Decision>(const base::Context&, const Question&)>;

// One plan's questions. Not shared between plans or tasks.
class policy {
 public:
  policy(NameRules rules, Decide decide) : rules_(std::move(rules)), decide_(std::move(decide)) {}

  // A remembered decision for the question's kind and reason (for kind
  // "name" with this question's proposal as its name), else the decision
  // function's answer, remembered when ForAll. Errors: ErrDecisionRequired
  // without a decision function; the function's failure; ErrInvalidDecision
  // for an action outside the choices.
  base::Result<Decision> ask(const base::Context& ctx, const Question& question);

  // `name` itself when Suggest finds it valid; otherwise asks until a valid
  // name comes back. Errors: errSkip for "skip"; base::ErrCanceled for
  // "cancel"; ask's failures.
  base::Result<std::string> name(const base::Context& ctx, std::string_view name);

  const NameRules& rules() const { return rules_; }

 private:
  static std::string KeyOf(const Question& q) { return q.Kind + ":" + q.Reason; }

  NameRules rules_;
  Decide decide_;
  std::unordered_map<std::string, Decision> remembered_;
};

// The three choices of every name question.
std::vector<std::string> NameChoices();

}  // namespace filetransfer
