#include "testkit/cmd/qs-companion-driver/driver_commands.h"

#include <string>
#include <tuple>

#include "companion/cspsessionhosts/local_access_selection.h"
#include "testkit/cmd/qs-companion-driver/driver_output.h"

namespace qsdriver {

cspsessionhosts::LocalJoinConsent ConfirmJoin(std::shared_ptr<Commands> commands) {
  return [commands](const base::Context& ctx, const cspsessionhosts::JoinConsentPrompt& prompt) {
    Print("join-prompt sas=" + prompt.SAS +
          " agent=" + std::to_string(prompt.Offer.AgentPublicID.value()) +
          " grant=" + Hex(prompt.Offer.EffectiveGrantDigest));
    const std::optional<bool> answer = commands->Answer(ctx);
    // The companion ended the Join while it was asked (its controller left).
    if (!answer && ctx.Done()) Print("join-prompt-closed");
    const bool allow = answer.value_or(false);
    base::Error chosen;
    if (allow && prompt.Access) chosen = prompt.Access->Select(true, "view");
    return std::tuple<std::string, std::string, bool, base::Error>{prompt.SAS, "numeric_comparison",
                                                                   allow, chosen};
  };
}
cspsessionhosts::LocalLoginConsent ConfirmLogin(std::shared_ptr<Commands> commands) {
  return [commands](const base::Context& ctx, const cspsessionhosts::LoginConsentPrompt& prompt) {
    Print("login-prompt agent=" + std::to_string(prompt.Candidate.ControllerPublicID) +
          " grant=" + Hex(prompt.Candidate.EffectiveGrantHash));
    const std::optional<bool> answer = commands->Answer(ctx);
    // The companion ended the Login while it was asked (its controller left).
    if (!answer && ctx.Done()) Print("login-prompt-closed");
    const bool allow = answer.value_or(false);
    base::Error chosen;
    if (allow && prompt.Access) chosen = prompt.Access->Select(true, "view");
    return std::tuple<bool, base::Error>{allow, chosen};
  };
}

}  // namespace qsdriver
