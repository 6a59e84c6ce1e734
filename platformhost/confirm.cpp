#include "platformhost/confirm.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "base/timer.h"

namespace platformhost {
namespace {

// The box is closed this long before the request's deadline, so that the
// answer still reaches the core in time.
constexpr std::chrono::milliseconds kCloseAhead(500);
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365);

base::ClassicObject Answer(bool confirmed) {
  base::ClassicObject result;
  result.Set("confirmed", base::ClassicValue::Bool(confirmed));
  return result;
}

const char* PolicySentence(const std::string& policy) {
  if (policy == "end") return "After the last authenticated connection ends, Companion closes.";
  if (policy == "park")
    return "After the last authenticated connection ends, Companion stays open but blocks remote "
           "access until you "
           "resume it locally.";
  if (policy == "wait")
    return "After the last authenticated connection ends, Companion stays open and accepts new "
           "connections. Each "
           "new connection still needs approval.";
  return nullptr;
}

struct Outcome {
  bool timedOut = false;
  bool yes = false;
};

}  // namespace

std::string ShownComparisonCode(std::string_view code) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : code) {
    if (c >= 0x21 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::expected<ConfirmationBox, protocolError> confirmationBox(
    const base::ClassicObject& arguments) {
  const protocolError invalid{"PLATFORM_ARGUMENTS_INVALID",
                              "secure channel confirmation is invalid", false};
  const base::ClassicValue* code = arguments.Find("comparison_code");
  const base::ClassicValue* policy = arguments.Find("companion_exit_policy");
  if (code == nullptr || code->AsString() == nullptr || code->AsString()->size() != 8)
    return std::unexpected(invalid);
  if (policy == nullptr || policy->AsString() == nullptr) return std::unexpected(invalid);
  const char* sentence = PolicySentence(*policy->AsString());
  if (sentence == nullptr) return std::unexpected(invalid);
  std::string shown = ShownComparisonCode(*code->AsString());
  ConfirmationBox box;
  box.title = "Telvora Companion · Linux — " + shown;
  box.text =
      "Confirm secure channel: Telvora Mobile → this Linux computer.\n\nCompare this code with "
      "Telvora "
      "Mobile:\n\n        " +
      shown + "\n\n" + sentence +
      "\n\nAllow maintenance only if both codes match. The Companion runs as your current user and "
      "installs "
      "no service.";
  return box;
}

OperationResult confirmSecureChannel(const base::ClassicObject& arguments, base::WallTime deadline,
                                     MessageBox& box, const base::Context& session,
                                     const base::WallClock& clock) {
  auto shown = confirmationBox(arguments);
  if (!shown) return std::unexpected(shown.error());
  if (session.Done()) return Answer(false);
  auto asked = box.Ask(shown->title, shown->text);
  if (!asked) return Answer(false);
  std::shared_ptr<MessageBox::Question> question(std::move(*asked));

  base::OneSlot<Outcome> outcome;
  // The waiter reaps the box whatever happens to this request; a closed box
  // ends it soon after.
  std::thread([question, outcome] { outcome.Offer(Outcome{false, question->Wait()}); }).detach();

  // Far deadlines (any Unix millisecond may come) are held to a bound that
  // nanoseconds can count.
  auto remaining = deadline.Since(clock.Now());
  base::Duration untilClose = base::Duration::zero();
  if (remaining && *remaining > kCloseAhead)
    untilClose = std::chrono::duration_cast<base::Duration>(
        std::min<std::chrono::milliseconds>(*remaining - kCloseAhead, kLongestWait));
  base::Timer timer =
      base::SharedTimers().After(untilClose, [outcome] { outcome.Offer(Outcome{true, false}); });

  auto result = outcome.Take(session);
  timer.Stop();
  if (!result || result->timedOut) {
    question->Close();
    return Answer(false);
  }
  return Answer(result->yes);
}

}  // namespace platformhost
