#include "companion/cmd/qs-companion/companiongui/fresh_agent_guides.h"

#include <fmt/format.h>

#include "companion/cmd/qs-companion/productconsole/agent_guide_text.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"
#include "companion/cspwire/json_writer.h"

namespace companiongui {
namespace {

using namespace productconsole::guidetext;

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A value that can stand between single quotes in both shells.
bool quotableValue(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7E || c == '\'' || c == '"' || c == '`') return false;
  }
  return true;
}

std::string descriptorJSON(const cspcurl::Descriptor& d) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Uint(d.Version);
  w.Key("profile");
  w.String(d.Profile);
  w.Key("secret");
  w.String(d.Secret);
  w.Key("attachment_id");
  w.String(d.AttachmentID);
  w.Key("identity_kind");
  w.String(d.IdentityKind);
  w.Key("endpoint_id");
  w.String(d.EndpointID);
  w.Key("spki_pin");
  w.String(d.SPKIPin);
  w.Key("audience");
  w.String(d.Audience);
  w.Key("route");
  w.String(d.Route);
  w.Key("requested_capabilities");
  w.StringArray(d.RequestedCapabilities);
  w.Key("capability_ceiling");
  w.StringArray(d.CapabilityCeiling);
  w.Key("issued_at_ms");
  w.Uint(d.IssuedAtMS);
  w.Key("redeem_by_ms");
  w.Uint(d.RedeemByMS);
  w.Key("absolute_expires_at_ms");
  w.Uint(d.AbsoluteExpiresAtMS);
  w.Key("boot_generation");
  w.String(d.BootGeneration);
  w.EndObject();
  return out;
}

void wipe(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

// The options every curl command carries; the pin is the only check of the
// host's key (its certificate is self-signed, hence --insecure).
std::string posixCurl(std::string_view pin) {
  return fmt::format(
      "curl --silent --show-error --fail-with-body --http1.1 --proto =https --max-redirs 0 "
      "--insecure "
      "--pinnedpubkey '{}' --connect-to \"$QS_CONNECT_TO\"",
      pin);
}
std::string powershellCurl(std::string_view pin) {
  return fmt::format(
      "curl.exe --silent --show-error --fail-with-body --http1.1 --proto =https --max-redirs 0 "
      "--insecure "
      "--pinnedpubkey '{}' --connect-to $QsConnectTo",
      pin);
}

constexpr std::string_view kPOSIXRequest =
    R"(QS_ID="shell-$(date +%s)-$$"; QS_DEADLINE=$(( $(date +%s) * 1000 + 120000 )); printf '{"request_id":"%s","idempotency_key":"%s","deadline":{"kind":"execute_by","unix_ms":%s},"operation":"companion_exec_run","arguments":{"mode":"shell","command":"THE_REQUESTED_COMMAND","timeout_ms":30000,"stdout":{"inline_max_bytes":65536,"overflow":"truncate"}}}' "$QS_ID" "$QS_ID" "$QS_DEADLINE" >request.json)";
constexpr std::string_view kPowerShellRequest =
    R"($QsId = "shell-" + [guid]::NewGuid(); $QsDeadline = [DateTimeOffset]::UtcNow.AddSeconds(120).ToUnixTimeMilliseconds(); [IO.File]::WriteAllText((Join-Path (Get-Location) 'request.json'), ('{"request_id":"' + $QsId + '","idempotency_key":"' + $QsId + '","deadline":{"kind":"execute_by","unix_ms":' + $QsDeadline + '},"operation":"companion_exec_run","arguments":{"mode":"shell","command":"THE_REQUESTED_COMMAND","timeout_ms":30000,"stdout":{"inline_max_bytes":65536,"overflow":"truncate"}}}'))";

}  // namespace

std::string companionFreshAgentGuide(std::string_view copyText) {
  const std::string_view info = trimmed(copyText);
  std::string out;
  line(out, "QS_AGENT_HAPPY_PATH_V1 / STANDALONE QS COMPANION");
  line(
      out,
      "Goal: connect to this running Companion without DA Roroza and run one shell command through "
      "the Companion. Keep the connection process open for the complete maintenance session; do "
      "not "
      "reconnect for each call.");
  line(out,
       "Timing points: T0=start, T1=package ready, T2=connected, T3=discovery verified, T4=shell "
       "result, T5=session_end confirmed, T6=process exit and cleanup.");
  out.push_back('\n');
  line(
      out,
      fmt::format(
          "1. Detect the OS and CPU, open the QS Link download catalog {}catalog.json and pick "
          "exactly one artifact: macos-universal for macOS on Intel or Apple Silicon, "
          "windows-amd64, "
          "windows-arm64, linux-amd64 or linux-arm64. Verify its file name, byte count and SHA-256 "
          "against catalog.json and extract it into a new private temporary directory; run every "
          "command below inside it. In production also require the documented Hollin & Tennimore "
          "GmbH platform signature. Stop on any mismatch.",
          productconsole::linkToolCatalogBase()));
  out.push_back('\n');
  line(out,
       "2. Save exactly the text between the two marker lines as connection-info.txt in that "
       "directory. It is public and short-lived; copy it exactly.");
  line(out, "CONNECTION_INFO_BEGIN");
  line(out, info);
  line(out, "CONNECTION_INFO_END");
  out.push_back('\n');
  line(out, "3. Start process A in a terminal and leave it running:");
  commandForms(
      out,
      "./VererodEdidoZizu product-connect --connection-info-file ./connection-info.txt "
      "--agent-name "
      "\"Maintenance Agent\"",
      ".\\VererodEdidoZizu.exe product-connect --connection-info-file .\\connection-info.txt "
      "--agent-name \"Maintenance Agent\"");
  line(out,
       "Create or unlock the link tool's vault when asked; never print or copy the vault "
       "passphrase. "
       "Compare the displayed SAS with the Companion window, wait while the human authorizes JOIN "
       "and "
       "then LOGIN there, then wait for the line \"Product E2EE connected; private local IPC is "
       "ready.\"");
  out.push_back('\n');
  line(out,
       "4. In a separate process B always run the same verified executable from the private "
       "directory, never one found on the search path; it reaches process A through owner-only "
       "local "
       "IPC. Run discovery:");
  commandForms(out, "./VererodEdidoZizu discover", ".\\VererodEdidoZizu.exe discover");
  line(out,
       "The primary shell operation is companion_exec_run. Further descriptions come from "
       "catalog_list and catalog_get, each sent as one JSON request piped into the call command:");
  line(out, R"({"request_id":"catalog-list","operation":"catalog_list","arguments":{}})");
  line(
      out,
      R"({"request_id":"catalog-exec","operation":"catalog_get","arguments":{"catalog":"companion.exec"}})");
  commandForms(out, "./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call");
  out.push_back('\n');
  line(
      out,
      "5. Run the requested command through the still-open session by piping this request into the "
      "call command, with a new request_id and idempotency_key and a fresh RFC 3339 UTC deadline "
      "at "
      "least 60 seconds ahead:");
  line(
      out,
      R"({"request_id":"shell-UNIQUE","idempotency_key":"shell-UNIQUE","deadline":"FUTURE_RFC3339_UTC","operation":"companion_exec_run","arguments":{"mode":"shell","command":"THE_REQUESTED_COMMAND","timeout_ms":30000,"stdout":{"inline_max_bytes":65536,"overflow":"truncate"}}})");
  commandForms(out, "./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call");
  line(out,
       "Success requires HTTP success, state completed, the same request_id and the command's "
       "result. "
       "Never retry an outcome-unknown mutating command with a new idempotency_key.");
  out.push_back('\n');
  line(out,
       "6. Keep process A for follow-up calls. After the complete maintenance session call "
       "session_end "
       "exactly once, with new identifiers and a fresh deadline:");
  line(
      out,
      R"({"request_id":"end-UNIQUE","idempotency_key":"end-UNIQUE","deadline":"FUTURE_RFC3339_UTC","operation":"session_end","arguments":{"reason":"maintenance complete"}})");
  commandForms(out, "./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call");
  line(out,
       "Success requires state completed, the same request_id and ended=true. Process A then exits "
       "by "
       "itself and removes its IPC endpoint; send no interrupt unless a bounded 10-second wait "
       "expires. "
       "Then delete the private directory.");
  replaceAll(out, kPlaceholderCommand, kShellProbe);
  return out;
}

base::Result<std::string> productCurlCandidateAssignments(
    const std::vector<cspsessionhosts::ProductCurlRouteCandidate>& candidates) {
  std::string out;
  int number = 0;
  for (const auto& c : candidates) {
    ++number;
    if (!quotableValue(c.Transport) || !quotableValue(c.URL) || !quotableValue(c.ConnectTo))
      return base::Fail(ErrCurlRouteCandidateUnavailable);
    out.append(fmt::format("Candidate {} ({}):\n", number, c.Transport));
    out.append(fmt::format("- macOS/Linux: QS_URL='{}'; QS_CONNECT_TO='{}'\n", c.URL, c.ConnectTo));
    out.append(
        fmt::format("- Windows PowerShell: $QsUrl='{}'; $QsConnectTo='{}'\n", c.URL, c.ConnectTo));
  }
  return std::string(trimmed(out));
}

base::Result<base::SecretBytes> productCurlFreshAgentGuide(
    const cspsessionhosts::ProductCurlPublication& p) {
  if (p.Profile.empty() || p.Candidates.empty())
    return base::Fail(ErrCurlConnectionMaterialUnavailable);
  // The pin goes between single quotes into every curl command, the route
  // mode into the policy line: the same rule as the candidates' values.
  if (!quotableValue(p.SPKIPin) || !quotableValue(p.RouteMode))
    return base::Fail(ErrCurlConnectionMaterialUnavailable);
  auto assignments = productCurlCandidateAssignments(p.Candidates);
  if (!assignments) return base::Fail(assignments.error());
  std::string descriptor = descriptorJSON(p.Descriptor);
  const std::string posix = posixCurl(p.SPKIPin);
  const std::string powershell = powershellCurl(p.SPKIPin);

  // Room for the whole text up front, so that growing never leaves a copy of
  // the descriptor's secret behind in freed memory.
  std::string out;
  out.reserve(16384 + assignments->size() + descriptor.size() + 8 * p.SPKIPin.size());
  line(out, "QS_AGENT_HAPPY_PATH_V1 / STOCK CURL / NO QS LINK");
  line(out,
       "Goal: connect directly to this running Companion with the operating system's stock curl "
       "and run "
       "shell commands through its Companion API. Keep the returned Authorization header private "
       "and "
       "reuse the same authorized session for all follow-up calls.");
  line(
      out,
      "Timing points: T0=start, T1=private workspace and descriptor ready, T2=authorization "
      "syntactically validated, T3=discovery verified, T4=shell result verified, T5=human confirms "
      "local revocation, T6=cleanup complete. When timing is requested, report every adjacent "
      "interval "
      "and the total in seconds.");
  out.push_back('\n');
  line(out, "Connection policy:");
  line(out, "Route mode: " + p.RouteMode);
  line(out, "TLS SPKI pin: " + p.SPKIPin);
  line(out, "Candidate assignments, in preferred order (use them exactly):");
  line(out, *assignments);
  line(out,
       "Fall back automatically only when curl exits with code 7 before it sent an HTTP request. A "
       "TLS, "
       "pin, identity, HTTP or application error is terminal. Once redemption has started, stay on "
       "that "
       "candidate.");
  out.push_back('\n');
  line(out, "1. Create a private temporary directory and work inside it:");
  commandForms(out, "umask 077; QS_RUN=\"$(mktemp -d)\"; cd \"$QS_RUN\"",
               "$QsRun = Join-Path ([IO.Path]::GetTempPath()) ([guid]::NewGuid()); New-Item "
               "-ItemType Directory "
               "-Path $QsRun | Out-Null; Set-Location $QsRun");
  line(out,
       "Save the single JSON line between the marker lines as descriptor.json (UTF-8 without byte "
       "order "
       "mark). Never print it: it is a short-lived bearer.");
  line(out, "DESCRIPTOR_BEGIN");
  line(out, descriptor);
  line(out, "DESCRIPTOR_END");
  out.push_back('\n');
  line(out,
       "2. Apply candidate 1's assignment line for your operating system, then redeem the "
       "descriptor. "
       "While curl waits, the human approves the named Curl agent in the Companion window. Only in "
       "automatic route mode, when candidate 1 ends with curl exit code 7 and authorization.txt is "
       "still empty, apply candidate 2 and repeat once.");
  commandForms(out,
               posix +
                   " -H 'Content-Type: application/json' --data-binary @descriptor.json -o "
                   "authorization.txt "
                   "\"$QS_URL/v1/curl/redeem\"",
               powershell +
                   " -H 'Content-Type: application/json' --data-binary '@descriptor.json' -o "
                   "authorization.txt \"$QsUrl/v1/curl/redeem\"");
  line(out,
       "authorization.txt must then hold exactly one line beginning \"Authorization: QS-Curl \". "
       "Never "
       "put its value into command history or arguments; always send it from the file.");
  commandForms(
      out,
      "test \"$(wc -l <authorization.txt)\" -eq 1 && grep -q '^Authorization: QS-Curl ' "
      "authorization.txt",
      "if(((Get-Content authorization.txt).Count -ne 1) -or -not (Get-Content authorization.txt)."
      "StartsWith('Authorization: QS-Curl ')){throw 'authorization rejected'}");
  out.push_back('\n');
  line(out, "3. Discover the API:");
  commandForms(out, posix + " -H @authorization.txt \"$QS_URL/v1/discovery\"",
               powershell + " -H '@authorization.txt' \"$QsUrl/v1/discovery\"");
  line(out,
       "Named catalogs come from $QS_URL/v1/catalogs/CATALOG_ID. Important operations are "
       "companion_system_info and companion_exec_run.");
  out.push_back('\n');
  line(out,
       "4. Write request.json with a fresh request_id and idempotency_key and an execute_by "
       "deadline 120 "
       "seconds ahead in Unix milliseconds, then POST it over the same pinned candidate:");
  commandForms(out, kPOSIXRequest, kPowerShellRequest);
  commandForms(
      out,
      posix +
          " -H @authorization.txt -H 'Content-Type: application/json' --data-binary @request.json "
          "\"$QS_URL/v1/calls\"",
      powershell +
          " -H '@authorization.txt' -H 'Content-Type: application/json' --data-binary "
          "'@request.json' \"$QsUrl/v1/calls\"");
  line(out,
       "Success requires HTTP success, state completed, the same request_id, native exit code 0, "
       "standard "
       "output exactly QS_FRESH_AGENT_SHELL_OK followed by one LF or CR LF, and empty standard "
       "error. "
       "Fetch byte-exact results through artifact or file transfer. Never retry an outcome-unknown "
       "mutating call with a new idempotency_key.");
  out.push_back('\n');
  line(out,
       "5. Keep the candidate variables and authorization.txt for the complete maintenance "
       "session. At "
       "the end ask the human to revoke the Curl connection in the Companion window; the human's "
       "confirmation is T5. Send no further request merely to test the revocation. Then delete "
       "descriptor.json, request.json, authorization.txt and the directory (T6).");
  commandForms(
      out,
      "cd / && rm -f \"$QS_RUN/descriptor.json\" \"$QS_RUN/request.json\" "
      "\"$QS_RUN/authorization.txt\" && rmdir \"$QS_RUN\"",
      "Set-Location ([IO.Path]::GetTempPath()); Remove-Item -LiteralPath (Join-Path $QsRun "
      "'descriptor.json'),(Join-Path $QsRun 'request.json'),(Join-Path $QsRun "
      "'authorization.txt'); "
      "Remove-Item -LiteralPath $QsRun");
  replaceAll(out, kPlaceholderCommand, kShellProbe);
  wipe(descriptor);

  base::SecretBytes guide(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  wipe(out);
  return guide;
}

}  // namespace companiongui
