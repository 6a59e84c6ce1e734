// ReadResult: the inverse of WriteResult, for results kept as bytes (a
// journal's receipt) and handed out again.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/cspapplication/payload.h"
#include "companion/linkapi/call.h"

namespace linkapi {
namespace {

using cspwire::JSONMember;
using cspwire::JSONMembers;
using cspwire::JSONRaw;

struct wireError {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  std::string Effect;
  std::map<std::string, JSONRaw> Details;
  static constexpr auto JSONFields() {
    return JSONMembers(
        JSONMember<&wireError::Code>("code"), JSONMember<&wireError::Message>("message"),
        JSONMember<&wireError::Retryable>("retryable"), JSONMember<&wireError::Effect>("effect"),
        JSONMember<&wireError::Details>("details"));
  }
};

struct wireEvidence {
  std::string Kind;
  std::string ObservedAt;
  std::string Source;
  static constexpr auto JSONFields() {
    return JSONMembers(JSONMember<&wireEvidence::Kind>("kind"),
                       JSONMember<&wireEvidence::ObservedAt>("observed_at"),
                       JSONMember<&wireEvidence::Source>("source"));
  }
};

struct wireContext {
  std::uint64_t StateRevision = 0;
  std::string ObservedAt;
  std::optional<std::map<std::string, JSONRaw>> Input;
  JSONRaw ActiveWindow;
  JSONRaw Windows;
  JSONRaw Screen;
  std::optional<bool> TransportChanged;
  std::optional<bool> PermissionChanged;
  std::string Endpoint;
  std::string Route;
  std::vector<std::string> Cleared;
  static constexpr auto JSONFields() {
    return JSONMembers(
        JSONMember<&wireContext::StateRevision>("state_revision"),
        JSONMember<&wireContext::ObservedAt>("observed_at"),
        JSONMember<&wireContext::Input>("input"),
        JSONMember<&wireContext::ActiveWindow>("active_window"),
        JSONMember<&wireContext::Windows>("windows"), JSONMember<&wireContext::Screen>("screen"),
        JSONMember<&wireContext::TransportChanged>("transport_changed"),
        JSONMember<&wireContext::PermissionChanged>("permission_changed"),
        JSONMember<&wireContext::Endpoint>("endpoint"), JSONMember<&wireContext::Route>("route"),
        JSONMember<&wireContext::Cleared>("cleared"));
  }
};

struct wireResult {
  std::string RequestID;
  std::string State;
  JSONRaw Result;
  std::optional<wireError> Error;
  std::optional<wireEvidence> Evidence;
  std::optional<wireContext> Context;
  std::string Effect;
  std::string OperationRef;
  std::string StatusURL;
  static constexpr auto JSONFields() {
    return JSONMembers(
        JSONMember<&wireResult::RequestID>("request_id"), JSONMember<&wireResult::State>("state"),
        JSONMember<&wireResult::Result>("result"), JSONMember<&wireResult::Error>("error"),
        JSONMember<&wireResult::Evidence>("evidence"),
        JSONMember<&wireResult::Context>("context_delta"),
        JSONMember<&wireResult::Effect>("effect"),
        JSONMember<&wireResult::OperationRef>("operation_ref"),
        JSONMember<&wireResult::StatusURL>("status_url"));
  }
};

std::map<std::string, std::string> rawMap(const std::map<std::string, JSONRaw>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) out[k] = v.Text;
  return out;
}

}  // namespace

base::Result<Result> ReadResult(std::string_view json) {
  wireResult w;
  if (base::Error err = cspapplication::decodeStrictPayload(json, &w)) return base::Fail(err);
  Result r;
  r.RequestID = std::move(w.RequestID);
  r.State = std::move(w.State);
  r.Result = std::move(w.Result.Text);
  if (w.Error)
    r.Error = APIError{std::move(w.Error->Code), std::move(w.Error->Message), w.Error->Retryable,
                       std::move(w.Error->Effect), rawMap(w.Error->Details)};
  if (w.Evidence)
    r.Evidence = linkapi::Evidence{std::move(w.Evidence->Kind), std::move(w.Evidence->ObservedAt),
                                   std::move(w.Evidence->Source)};
  if (w.Context) {
    ContextDelta d;
    d.StateRevision = w.Context->StateRevision;
    d.ObservedAt = std::move(w.Context->ObservedAt);
    if (w.Context->Input) d.Input = rawMap(*w.Context->Input);
    d.ActiveWindow = std::move(w.Context->ActiveWindow.Text);
    d.Windows = std::move(w.Context->Windows.Text);
    d.Screen = std::move(w.Context->Screen.Text);
    d.TransportChanged = w.Context->TransportChanged;
    d.PermissionChanged = w.Context->PermissionChanged;
    d.Endpoint = std::move(w.Context->Endpoint);
    d.Route = std::move(w.Context->Route);
    d.Cleared = std::move(w.Context->Cleared);
    r.Context = std::move(d);
  }
  r.Effect = std::move(w.Effect);
  r.OperationRef = std::move(w.OperationRef);
  r.StatusURL = std::move(w.StatusURL);
  return r;
}

}  // namespace linkapi
