#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "companion/agentapi/registry.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"

namespace agentapi {
namespace {

constexpr std::string_view kDefsPrefix = "#/$defs/";
constexpr std::string_view kSecurityNotice =
    "Development prototype; the selected OPAQUE implementation is not independently audited.";

bool granted(const std::optional<std::map<std::string, bool>>& map, const std::string& name) {
  if (!map) return true;
  auto it = map->find(name);
  return it != map->end() && it->second;
}

void collectRefs(const cspapplication::jsonValue& v, std::vector<std::string>& names) {
  if (v.kind == cspapplication::jsonKind::kObject) {
    for (const auto& m : v.members) {
      if (m.name == "$ref" && m.value.kind == cspapplication::jsonKind::kString &&
          m.value.text.starts_with(kDefsPrefix)) {
        names.push_back(m.value.text.substr(kDefsPrefix.size()));
      }
    }
    for (const auto& m : v.members) collectRefs(m.value, names);
  } else if (v.kind == cspapplication::jsonKind::kArray) {
    for (const auto& e : v.elements) collectRefs(e, names);
  }
}

void appendString(std::string& out, std::string_view s) {
  cspapplication::AppendJSONString(out, s);
}

void appendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendString(out, list[i]);
  }
  out += ']';
}

void appendRawMap(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  for (const auto& [name, raw] : map) {
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ':';
    out += raw;
  }
  out += '}';
}

void appendMember(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  appendString(out, name);
  out += ':';
}

}  // namespace

std::optional<std::map<std::string, std::string>> Registry::referencedDefinitions(
    std::string_view schema) const {
  std::map<std::string, std::string> result;
  std::vector<std::string> stack{std::string(schema)};
  while (!stack.empty()) {
    std::string bytes = std::move(stack.back());
    stack.pop_back();
    auto parsed = cspapplication::parseJSON(bytes);
    if (!parsed) continue;
    std::vector<std::string> names;
    collectRefs(*parsed, names);
    for (const auto& name : names) {
      auto def = Definitions.find(name);
      if (def == Definitions.end() || result.contains(name)) continue;
      result.emplace(name, def->second.Text);
      stack.push_back(def->second.Text);
    }
  }
  if (result.empty()) return std::nullopt;
  return result;
}

base::Result<std::vector<Operation>> Registry::Project(const ProjectionRequest& request) const {
  auto offered = EndpointCatalogs(request.Endpoint);
  if (!offered) return std::unexpected(offered.error());
  const ProjectionProfile* profile = nullptr;
  for (const auto& p : ProjectionProfiles) {
    if (p.ID == request.Profile) {
      profile = &p;
      break;
    }
  }
  if (!profile) {
    return std::unexpected(
        base::Error::New("unknown projection profile " + quote(request.Profile)));
  }
  std::vector<std::string> moduleIDs = profile->Modules;
  moduleIDs.insert(moduleIDs.end(), request.AdditionalModules.begin(),
                   request.AdditionalModules.end());
  std::unordered_set<std::string> projectedCatalogs;
  std::unordered_set<std::string> projectedOperations;
  for (const auto& id : moduleIDs) {
    auto m = std::find_if(ProjectionModules.begin(), ProjectionModules.end(),
                          [&](const ProjectionModule& pm) { return pm.ID == id; });
    if (m == ProjectionModules.end()) {
      return std::unexpected(base::Error::New("unknown projection module " + quote(id)));
    }
    projectedCatalogs.insert(m->Catalogs.begin(), m->Catalogs.end());
    projectedOperations.insert(m->Operations.begin(), m->Operations.end());
  }
  std::unordered_set<std::string> offeredIDs;
  for (const auto& c : *offered) offeredIDs.insert(c.ID);
  std::unordered_map<std::string, std::vector<std::string>> needs;
  for (const auto& [feature, ops] : FeatureRequirements) {
    for (const auto& op : ops) needs[op].push_back(feature);
  }

  std::vector<Operation> kept;
  for (const auto& op : Operations) {
    if (!projectedCatalogs.contains(op.Catalog) && !projectedOperations.contains(op.Name)) continue;
    if (!offeredIDs.contains(op.Catalog)) continue;
    if (operationStatus(op.Name) != "functional") continue;
    if (!granted(request.GrantedCapabilities, op.Capability)) continue;
    if (auto it = needs.find(op.Name); it != needs.end() && request.AvailableFeatures) {
      bool all = std::all_of(it->second.begin(), it->second.end(), [&](const std::string& f) {
        return granted(request.AvailableFeatures, f);
      });
      if (!all) continue;
    }
    kept.push_back(op);
  }
  return kept;
}

base::Result<CatalogDocument> Registry::CatalogDocumentProjected(
    std::string_view catalog, const ProjectionRequest& request) const {
  auto offered = EndpointCatalogs(request.Endpoint);
  if (!offered) return std::unexpected(offered.error());
  auto c = std::find_if(offered->begin(), offered->end(),
                        [&](const Catalog& oc) { return oc.ID == catalog; });
  if (c == offered->end()) {
    return std::unexpected(base::Error::New("catalog is unavailable for endpoint"));
  }
  auto projected = Project(request);
  if (!projected) return std::unexpected(projected.error());

  agentapi::CatalogDocument doc;
  auto addSchema = [&](const std::string& name) {
    auto bytes = Schema(name);
    if (!bytes) return;
    doc.Schemas[name] = *bytes;
    if (auto refs = referencedDefinitions(*bytes)) doc.Schemas.insert(refs->begin(), refs->end());
  };
  for (const auto& op : *projected) {
    if (op.Catalog != catalog) continue;
    doc.Operations.push_back(op);
    addSchema(op.Schema);
    if (!op.ResponseSchema.empty()) addSchema(op.ResponseSchema);
  }
  if (doc.Operations.empty()) {
    return std::unexpected(base::Error::New("catalog has no granted operations"));
  }
  doc.APIVersion = APIVersion;
  doc.RegistryVersion = RegistryVersion;
  doc.Catalog = *c;
  return doc;
}

base::Result<CatalogDocument> Registry::CatalogDocument(
    std::string_view catalog, std::string_view endpoint,
    const std::optional<std::map<std::string, bool>>& grants) const {
  return CatalogDocumentProjected(
      catalog,
      ProjectionRequest{
          std::string(endpoint), "extended", {"external-maintenance-tools"}, grants, std::nullopt});
}

base::Result<Discovery> Registry::DiscoveryProjected(const ProjectionRequest& request,
                                                     std::string_view endpointID,
                                                     std::string_view sessionID,
                                                     std::string_view expiresAt,
                                                     std::int64_t grantVersion) const {
  auto offered = EndpointCatalogs(request.Endpoint);
  if (!offered) return std::unexpected(offered.error());
  auto projected = Project(request);
  if (!projected) return std::unexpected(projected.error());

  agentapi::Discovery doc;
  for (const auto& c : *offered) {
    CatalogIndex entry;
    for (const auto& op : *projected) {
      if (op.Catalog != c.ID) continue;
      entry.Operations.push_back(op.Name);
      if (op.Bootstrap > 0) {
        FastStartOperation fs{op, Schema(op.Schema).value_or(std::string()), {}};
        if (auto refs = referencedDefinitions(fs.Arguments)) fs.Defs = std::move(*refs);
        doc.FastStart.push_back(std::move(fs));
      }
    }
    if (entry.Operations.empty()) continue;
    entry.ID = c.ID;
    entry.Version = RegistryVersion;
    entry.SchemaURL = "/v1/catalogs/" + c.ID;
    if (request.Endpoint == "hybrid" && c.Endpoint == "companion") entry.Route = "via_mobile";
    doc.Catalogs.push_back(std::move(entry));
  }
  // Operation names are unique, so the order is total.
  std::sort(doc.FastStart.begin(), doc.FastStart.end(),
            [](const FastStartOperation& a, const FastStartOperation& b) {
              return a.Operation.Name < b.Operation.Name;
            });
  doc.APIVersion = APIVersion;
  doc.RegistryVersion = RegistryVersion;
  doc.Endpoint = {{"type", request.Endpoint}, {"id", std::string(endpointID)}};
  std::string id, expires;
  appendString(id, sessionID);
  appendString(expires, expiresAt);
  doc.Session = {
      {"id", id}, {"expires_at", expires}, {"grant_version", std::to_string(grantVersion)}};
  doc.Limits = {
      {"request_bytes", 262144}, {"result_inline_bytes", 32768}, {"artifact_chunk_bytes", 262144}};
  doc.ProductionE2EE = false;
  doc.SecurityNotice = std::string(kSecurityNotice);
  return doc;
}

base::Result<Discovery> Registry::Discovery(
    std::string_view endpoint, std::string_view endpointID, std::string_view sessionID,
    std::string_view expiresAt, std::int64_t grantVersion,
    const std::optional<std::map<std::string, bool>>& grants) const {
  return DiscoveryProjected(
      ProjectionRequest{
          std::string(endpoint), "extended", {"external-maintenance-tools"}, grants, std::nullopt},
      endpointID, sessionID, expiresAt, grantVersion);
}

std::string WriteOperation(const Operation& op) {
  std::string out = "{";
  appendMember(out, "name");
  appendString(out, op.Name);
  appendMember(out, "catalog");
  appendString(out, op.Catalog);
  appendMember(out, "capability");
  appendString(out, op.Capability);
  appendMember(out, "effect");
  appendString(out, op.Effect);
  appendMember(out, "safety");
  appendString(out, op.Safety);
  appendMember(out, "bootstrap");
  out += std::to_string(op.Bootstrap);
  appendMember(out, "schema");
  appendString(out, op.Schema);
  if (!op.ResponseSchema.empty()) {
    appendMember(out, "response_schema");
    appendString(out, op.ResponseSchema);
  }
  if (!op.ErrorCodes.empty()) {
    appendMember(out, "error_codes");
    appendStrings(out, op.ErrorCodes);
  }
  appendMember(out, "description");
  appendString(out, op.Description);
  out += '}';
  return out;
}

std::string WriteDiscovery(const Discovery& doc) {
  std::string out = "{";
  appendMember(out, "api_version");
  appendString(out, doc.APIVersion);
  appendMember(out, "registry_version");
  out += std::to_string(doc.RegistryVersion);
  appendMember(out, "endpoint");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : doc.Endpoint) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    appendString(out, v);
  }
  out += '}';
  appendMember(out, "session");
  appendRawMap(out, doc.Session);
  appendMember(out, "catalogs");
  out += '[';
  for (std::size_t i = 0; i < doc.Catalogs.size(); ++i) {
    const auto& c = doc.Catalogs[i];
    if (i) out += ',';
    out += '{';
    appendMember(out, "id");
    appendString(out, c.ID);
    appendMember(out, "version");
    out += std::to_string(c.Version);
    appendMember(out, "schema_url");
    appendString(out, c.SchemaURL);
    if (!c.Route.empty()) {
      appendMember(out, "route");
      appendString(out, c.Route);
    }
    appendMember(out, "operations");
    appendStrings(out, c.Operations);
    out += '}';
  }
  out += ']';
  appendMember(out, "fast_start");
  out += '[';
  for (std::size_t i = 0; i < doc.FastStart.size(); ++i) {
    const auto& f = doc.FastStart[i];
    if (i) out += ',';
    out += '{';
    appendMember(out, "operation");
    out += WriteOperation(f.Operation);
    appendMember(out, "arguments_schema");
    out += f.Arguments.empty() ? std::string("null") : f.Arguments;
    if (!f.Defs.empty()) {
      appendMember(out, "$defs");
      appendRawMap(out, f.Defs);
    }
    out += '}';
  }
  out += ']';
  appendMember(out, "limits");
  out += '{';
  first = true;
  for (const auto& [k, v] : doc.Limits) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    out += std::to_string(v);
  }
  out += '}';
  appendMember(out, "context_delta");
  out += doc.ContextDelta.empty() ? std::string("null") : doc.ContextDelta;
  appendMember(out, "production_e2ee");
  out += doc.ProductionE2EE ? "true" : "false";
  appendMember(out, "security_notice");
  appendString(out, doc.SecurityNotice);
  out += '}';
  return out;
}

std::string WriteCatalogDocument(const CatalogDocument& doc) {
  std::string out = "{";
  appendMember(out, "api_version");
  appendString(out, doc.APIVersion);
  appendMember(out, "registry_version");
  out += std::to_string(doc.RegistryVersion);
  appendMember(out, "catalog");
  out += '{';
  appendMember(out, "id");
  appendString(out, doc.Catalog.ID);
  appendMember(out, "endpoint");
  appendString(out, doc.Catalog.Endpoint);
  appendMember(out, "purpose");
  appendString(out, doc.Catalog.Purpose);
  out += '}';
  appendMember(out, "operations");
  out += '[';
  for (std::size_t i = 0; i < doc.Operations.size(); ++i) {
    if (i) out += ',';
    out += WriteOperation(doc.Operations[i]);
  }
  out += ']';
  appendMember(out, "schemas");
  appendRawMap(out, doc.Schemas);
  out += '}';
  return out;
}

}  // namespace agentapi
