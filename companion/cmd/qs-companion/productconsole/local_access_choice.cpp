#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"

namespace productconsole {
namespace {

using csplocalaccess::ErrDialogDataRejected;

std::string_view trimmedSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// One answer line; nothing on a read error, an ended context or the end of
// input before the line feed.
std::optional<std::string> readChoiceLine(const base::Context& ctx, productLineReader& reader) {
  productConsoleLine line = reader.ReadString('\n');
  if (line.err || ctx.Done() || line.text.empty() || line.text.back() != '\n') return std::nullopt;
  return std::string(trimmedSpace(line.text));
}

struct consoleWord {
  std::string_view word;
  bool agent;
  std::string_view media;
};
constexpr consoleWord kWords[] = {
    {"VIEW", false, csplocalaccess::kMediaView},
    {"AI", true, csplocalaccess::kMediaNone},
    {"CLASSIC", false, csplocalaccess::kMediaInteractive},
    {"FULL", true, csplocalaccess::kMediaInteractive},
};

base::Result<bool> chooseOnConsole(const base::Context& ctx, productLineReader& reader,
                                   std::ostream& out,
                                   cspsessionhosts::LocalAccessSelection& selection,
                                   const csplocalaccess::DialogRequest& request) {
  out << "Telvora · Unbekannte Person · Verbindung " << request.ConnectionLabel << "\n";
  if (!request.ComparisonCode.empty()) out << "Sicherheitscode: " << request.ComparisonCode << "\n";
  if (request.InvitationExpiry)
    out << "Einladung gültig bis: " << formatProductAccessTime(*request.InvitationExpiry) << "\n";
  if (request.AccessExpiry)
    out << "Zugriff gültig bis: " << formatProductAccessTime(*request.AccessExpiry) << "\n";
  if (request.OtherConnections > 0)
    out << "Weitere Sitzungen sind bereits verbunden: " << request.OtherConnections << "\n";
  out << "VIEW: Nur Bildschirm ansehen. Keine KI, Eingaben, Dateien oder Zwischenablage.\n";
  if (request.AgentUnavailable) {
    out << "CLASSIC: interaktive Fernwartung ohne KI. KI-Zugriff ist für diesen Kontokontext nicht "
           "erlaubt.\n"
        << "VIEW / CLASSIC; jede andere Eingabe lehnt ab: ";
  } else {
    out << "AI: Nur KI-API, kein Medienkanal. CLASSIC: interaktive Fernwartung ohne KI.\n"
        << "FULL: KI und interaktive Fernwartung einschließlich Dateien und Zwischenablage.\n"
        << "VIEW / AI / CLASSIC / FULL; jede andere Eingabe lehnt ab: ";
  }
  out.flush();
  const auto typed = readChoiceLine(ctx, reader);
  if (!typed) return base::Fail(ErrDialogDataRejected);
  const consoleWord* chosen = nullptr;
  for (const auto& w : kWords) {
    if (*typed == w.word) chosen = &w;
  }
  if (chosen == nullptr) return false;
  if (request.AgentUnavailable && chosen->agent) return base::Fail(ErrDialogDataRejected);

  out << "Optional: signierten Verbindungsnachweis lokal unter Downloads/Telvora speichern.\n"
      << "Er enthält nur Start/Ende, öffentliche Identitäten und grobe Rechte; keine Befehle oder "
         "Inhalte.\n"
      << "RECEIPT / NO RECEIPT; jede andere Eingabe lehnt ab: ";
  out.flush();
  const auto receiptWord = readChoiceLine(ctx, reader);
  if (!receiptWord) return base::Fail(ErrDialogDataRejected);
  bool receipt = false;
  if (*receiptWord == "RECEIPT") {
    receipt = true;
  } else if (*receiptWord != "NO RECEIPT") {
    return false;
  }
  // The typed answer must be one the dialog itself could have given.
  csplocalaccess::DialogResponse answer;
  answer.RequestID = request.RequestID;
  answer.Allow = true;
  answer.Policy = csplocalaccess::Policy{chosen->agent, std::string(chosen->media)};
  answer.ConnectionReceipt = receipt;
  if (auto err = request.ValidateResponse(answer)) return base::Fail(err);
  if (auto err = selection.SelectWithReceipt(chosen->agent, chosen->media, receipt))
    return base::Fail(err);
  return true;
}

}  // namespace

std::string productAccessLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string lower(value);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.starts_with("en") ? "en" : "de";
  }
  return "de";
}

std::string formatProductAccessTime(base::WallTime t) {
  const auto ms = t.UnixMillis();
  if (!ms) return {};
  std::int64_t seconds = *ms / 1000;
  std::int64_t millis = *ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&whole, &local) == nullptr) return {};
  char date[64], zone[64];
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  const std::size_t z = std::strftime(zone, sizeof zone, " %z %Z", &local);
  std::string text(date, n);
  if (millis != 0) {
    std::string fraction = std::to_string(1000 + millis).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + std::string(zone, z);
}

base::Result<csplocalaccess::DialogRequest> productAccessRequest(
    const std::shared_ptr<cspsessionhosts::LocalAccessSelection>& selection, int otherConnections) {
  if (!selection) return base::Fail(ErrDialogDataRejected);
  auto unavailable = selection->AgentUnavailable();
  if (!unavailable) return base::Fail(unavailable.error());
  csplocalaccess::DialogRequest request;
  request.RequestID = base::ToHex(base::SystemRandom().Draw(16));
  request.Mode = std::string(csplocalaccess::kModeNew);
  request.Language = productAccessLanguage();
  request.ConnectionLabel = selection->ConnectionLabel();
  request.OtherConnections = otherConnections;
  request.AgentUnavailable = *unavailable;
  return request;
}

base::Result<bool> chooseProductLocalAccess(
    const base::Context& ctx, productLineReader* reader, std::ostream& out,
    const std::shared_ptr<cspsessionhosts::LocalAccessSelection>& selection,
    const csplocalaccess::DialogRequest& request,
    const nativepackage::VerifiedProductNativePackage& pkg) {
  if (ctx.Done() || !selection || request.Validate() ||
      request.ConnectionLabel != selection->ConnectionLabel())
    return base::Fail(ErrDialogDataRejected);
  if (!pkg.consentDialog.empty()) {
    auto response = runProductAccessDialog(ctx, pkg, request);
    if (!response) return base::Fail(response.error());
    if (!response->Allow) return false;
    if (auto err = request.ValidateResponse(*response)) return base::Fail(err);
    if (!response->Policy) return base::Fail(ErrDialogDataRejected);
    if (auto err = selection->SelectWithReceipt(response->Policy->Agent, response->Policy->Media,
                                                response->ConnectionReceipt))
      return base::Fail(err);
    return true;
  }
  if (reader == nullptr) return base::Fail(ErrDialogDataRejected);
  return chooseOnConsole(ctx, *reader, out, *selection, request);
}

base::Result<csplocalaccess::DialogResponse> runProductAccessDialog(
    const base::Context& ctx, const nativepackage::VerifiedProductNativePackage& pkg,
    const csplocalaccess::DialogRequest& request) {
  if (ctx.Done() || pkg.consentDialog.empty() || request.Validate())
    return base::Fail(ErrDialogDataRejected);
  auto program = commandbase::openVerifiedPackagedProgram(
      pkg, &nativepackage::VerifiedProductNativePackage::consentDialog);
  if (!program) return base::Fail(ErrDialogDataRejected);
  return csplocalaccess::RunDialog(ctx, program->path, program->fd.get(), request);
}

cspsessionhosts::LocalHandoverMediaConsent productHandoverMediaConsent(
    commandbase::developmentProductConsentArms arms,
    nativepackage::VerifiedProductNativePackage pkg) {
  return [arms, pkg = std::move(pkg)](const base::Context& ctx,
                                      const cspsessionhosts::LocalHandoverMediaPrompt& prompt)
             -> base::Result<std::tuple<bool, std::string, bool>> {
    if (!prompt.Existing.Valid() || !prompt.Existing.Policy.AgentAllowed())
      return base::Fail(ErrDialogDataRejected);
    auto selection = cspsessionhosts::NewLocalAccessSelection(prompt.Existing.ConnectionLabel);
    auto request = productAccessRequest(selection, prompt.OtherConnections);
    if (!request) return base::Fail(request.error());
    request->Mode = std::string(csplocalaccess::kModeHandover);
    request->Existing = prompt.Existing.Policy;
    if (!prompt.AccessExpiry.IsZero()) request->AccessExpiry = prompt.AccessExpiry;
    request->Card = csplocalaccess::Clone(prompt.Card);
    // Automatic development consent does not exist in this program: the
    // arm declines, and the dialog decides.
    if (arms.consume("handover_media"))
      return std::tuple<bool, std::string, bool>{false, "", false};
    auto response = runProductAccessDialog(ctx, pkg, *request);
    if (!response) return base::Fail(response.error());
    if (!response->Allow || !response->Policy)
      return std::tuple<bool, std::string, bool>{false, "", false};
    return std::tuple<bool, std::string, bool>{response->Policy->Agent, response->Policy->Media,
                                               true};
  };
}

}  // namespace productconsole
