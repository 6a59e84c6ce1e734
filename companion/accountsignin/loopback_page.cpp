#include <algorithm>
#include <cctype>
#include <string>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/html.h"
#include "companion/accountsignin/loopback.h"

namespace accountsignin {
namespace {

struct PageTexts {
  const char* heading;
  const char* message;
};

struct Language {
  const char* code;
  PageTexts success, cancelled, invalid, duplicate;
  const char* hint;
  const char* foot;
};

const Language kEnglish = {
    "en",
    {"Return to Telvora", "The sign-in response has been passed to Telvora."},
    {"Sign-in cancelled", "If needed, start sign-in again from the app."},
    {"Sign-in not completed", "If needed, start sign-in again from the app."},
    {"Response already received", "Check the sign-in status in the app."},
    "Return to the app to continue.",
    "You can close this browser window.",
};

const Language kGerman = {
    "de",
    {"Zur\u00fcck zu Telvora", "Die Anmeldeantwort wurde an Telvora \u00fcbergeben."},
    {"Anmeldung abgebrochen", "Bitte starten Sie die Anmeldung bei Bedarf erneut in der App."},
    {"Anmeldung nicht abgeschlossen",
     "Bitte starten Sie die Anmeldung bei Bedarf erneut in der App."},
    {"Antwort bereits empfangen", "Pr\u00fcfen Sie den Anmeldestatus in der App."},
    "Kehren Sie zur App zur\u00fcck, um fortzufahren.",
    "Dieses Browserfenster k\u00f6nnen Sie schlie\u00dfen.",
};

// The page's background picture, a 480 by 360 JPEG (resources/).
constexpr const char* kBackgroundJPEG =
#include "companion/accountsignin/resources/background_jpeg.inc"
    ;

// The style sheet, fixed text built once.
const std::string& StyleSheet() {
  static const std::string css =
      std::string(
          ":root{color-scheme:dark}"
          "html,body{margin:0;min-height:100%}"
          "body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;color:#e1effa;"
          "background:#031524 url(\"data:image/jpeg;base64,") +
      kBackgroundJPEG +
      "\") center/cover no-repeat fixed;display:flex;align-items:center;justify-content:center;"
      "min-height:100vh;font-size:clamp(15px,1.2vw + 10px,18px)}"
      "main{box-sizing:border-box;max-width:480px;width:calc(100% - 32px);margin:16px;"
      "padding:clamp(20px,4vw,36px);border:1px solid #34768b;border-radius:24px;"
      "background:rgba(4,27,44,.82);text-align:center}"
      ".brand{margin:0 0 12px;color:#bce9ee;font-weight:600;letter-spacing:.08em}"
      ".symbol{color:#4bdae8;margin:8px auto 12px;width:64px;height:64px}"
      "h1{font-size:1.5em;margin:0 0 12px}"
      "p{margin:0 0 12px;line-height:1.45}"
      ".hint,.foot{color:#bed3df}"
      ".foot{border-top:1px solid #34768b;padding-top:12px;margin-top:16px;font-size:.9em}"
      "@media (max-height:480px){main{padding:16px}.symbol{width:40px;height:40px;margin:4px auto}"
      "h1{font-size:1.2em}}";
  return css;
}

const std::string& StylePolicy() {
  static const std::string policy = [] {
    auto d = base::crypto::Sha256(base::AsBytes(StyleSheet()));
    return "default-src 'none'; style-src 'sha256-" +
           base::EncodeBase64(base::ByteView(d.data(), d.size())) +
           "'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  }();
  return policy;
}

const Language& LanguageOf(const rawendpoint::Request& request) {
  for (const auto& [name, value] : request.fields) {
    std::string lowered;
    for (char c : name) lowered += char(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "accept-language") continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.size() >= 2 && std::tolower(static_cast<unsigned char>(v[0])) == 'd' &&
        std::tolower(static_cast<unsigned char>(v[1])) == 'e')
      return kGerman;
    return kEnglish;
  }
  return kEnglish;
}

// A phone with an arrow bending back into it, in the current colour.
constexpr const char* kIcon =
    "<svg viewBox=\"0 0 64 64\" width=\"64\" height=\"64\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"4\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<rect x=\"20\" y=\"6\" width=\"28\" height=\"52\" rx=\"5\"/>"
    "<path d=\"M30 50h8\"/>"
    "<path d=\"M6 22h18a8 8 0 0 1 8 8v4\"/><path d=\"M26 28l6 6 6-6\"/></svg>";

}  // namespace

void writeCallbackPage(rawendpoint::Response& response, const rawendpoint::Request& request,
                       unsigned status, CallbackPage kind) {
  const Language& lang = LanguageOf(request);
  const PageTexts& t = kind == CallbackPage::kSuccess     ? lang.success
                       : kind == CallbackPage::kCancelled ? lang.cancelled
                       : kind == CallbackPage::kInvalid   ? lang.invalid
                                                          : lang.duplicate;
  const std::string heading = base::EscapeHTML(t.heading);
  std::string page = std::string("<!DOCTYPE html><html lang=\"") + lang.code +
                     "\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                     "<title>" +
                     heading + " \u00b7 Telvora</title><style>" + StyleSheet() +
                     "</style></head><body><main aria-labelledby=\"heading\">"
                     "<p class=\"brand\">Telvora</p><div class=\"symbol\" aria-hidden=\"true\">" +
                     kIcon + "</div><h1 id=\"heading\">" + heading + "</h1><p>" +
                     base::EscapeHTML(t.message) + "</p><p class=\"hint\">" +
                     base::EscapeHTML(lang.hint) + "</p><p class=\"foot\">" +
                     base::EscapeHTML(lang.foot) + "</p></main></body></html>";
  for (auto& [name, value] : response.fields)
    if (name == "Content-Security-Policy") value = StylePolicy();
  response.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.status = status;
  response.body = std::move(page);  // the server adds Content-Length
}

}  // namespace accountsignin
