// The agent operation registry: the catalogs, operations, projection modules
// and profiles, maturity lists and named JSON Schemas of the agent API, read
// from the one JSON document compiled into the program (registry.json).
//
// Load decodes that document strictly (a member the model does not define is
// refused at any depth; each "$defs" value is kept as its exact bytes) and
// checks it with Validate. A loaded Registry is plain immutable data: lookups
// return copies, the Registry holds no cache (the schema checks share parsed
// schema texts process-wide, schema.h), and any number of threads may read
// one registry at once. Load keeps no cache either, so callers keep the
// Registry they loaded.
//
// Projection (Project, Discovery, CatalogDocument) turns the registry into the
// documents an agent session sees, for one endpoint type, profile, module list,
// grant map and feature map:
//
//   auto reg = agentapi::Load();
//   if (!reg) return reg.error();
//   auto doc = reg->Discovery("companion", "ep-1", "s-1", expiresAt, 3, std::nullopt);
//   std::string json = agentapi::WriteDiscovery(*doc);
//
// The strict reader is the project's (cspwire/json.h), given a value budget
// that fits the whole document; its member names match exactly or ignoring
// ASCII letter case, as everywhere that reader is used. Schema bytes handed
// out by the projection are parsed, when references are followed, with the
// application layer's bounded reader (cspapplication/json.h). The documents
// are written with the application layer's general writer for strings
// (cspapplication/writer.h: "<", ">", "&", U+2028, U+2029 escaped), but in
// record order rather than sorted, and with raw schema bytes exactly as stored
// rather than compacted; a context delta not yet filled is written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "companion/agentapi/schema.h"
#include "companion/cspwire/json.h"

namespace agentapi {

inline constexpr std::string_view kAPIVersion = "quorvel-stack-agent-v1";
inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

struct Catalog {
  std::string ID;
  std::string Endpoint;  // "common", "mobile" or "companion"
  std::string Purpose;
  friend bool operator==(const Catalog&, const Catalog&) = default;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Catalog::ID>("id"),
                                cspwire::JSONMember<&Catalog::Endpoint>("endpoint"),
                                cspwire::JSONMember<&Catalog::Purpose>("purpose"));
  }
};

struct Operation {
  std::string Name;
  std::string Catalog;
  std::string Capability;
  std::string Effect;
  std::string Safety;
  std::int64_t Bootstrap = 0;  // 0, or 10 for the fast-start list
  std::string Schema;
  std::string ResponseSchema;           // empty: no closed response contract
  std::vector<std::string> ErrorCodes;  // empty: allows no error code
  std::string Description;
  friend bool operator==(const Operation&, const Operation&) = default;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Operation::Name>("name"),
                                cspwire::JSONMember<&Operation::Catalog>("catalog"),
                                cspwire::JSONMember<&Operation::Capability>("capability"),
                                cspwire::JSONMember<&Operation::Effect>("effect"),
                                cspwire::JSONMember<&Operation::Safety>("safety"),
                                cspwire::JSONMember<&Operation::Bootstrap>("bootstrap"),
                                cspwire::JSONMember<&Operation::Schema>("schema"),
                                cspwire::JSONMember<&Operation::ResponseSchema>("response_schema"),
                                cspwire::JSONMember<&Operation::ErrorCodes>("error_codes"),
                                cspwire::JSONMember<&Operation::Description>("description"));
  }
};

struct ProjectionModule {
  std::string ID;
  std::vector<std::string> Catalogs;
  std::vector<std::string> Operations;
  friend bool operator==(const ProjectionModule&, const ProjectionModule&) = default;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&ProjectionModule::ID>("id"),
                                cspwire::JSONMember<&ProjectionModule::Catalogs>("catalogs"),
                                cspwire::JSONMember<&ProjectionModule::Operations>("operations"));
  }
};

struct ProjectionProfile {
  std::string ID;
  std::vector<std::string> Modules;
  friend bool operator==(const ProjectionProfile&, const ProjectionProfile&) = default;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&ProjectionProfile::ID>("id"),
                                cspwire::JSONMember<&ProjectionProfile::Modules>("modules"));
  }
};

struct OperationStatus {
  std::string Default;
  std::vector<std::string> Incomplete;
  std::vector<std::string> Announced;
  friend bool operator==(const OperationStatus&, const OperationStatus&) = default;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&OperationStatus::Default>("default"),
                                cspwire::JSONMember<&OperationStatus::Incomplete>("incomplete"),
                                cspwire::JSONMember<&OperationStatus::Announced>("announced"));
  }
};

// What a session asks to see. Absent maps filter nothing; a present map lets
// through only names mapped to true (an empty map grants nothing).
struct ProjectionRequest {
  std::string Endpoint;  // "mobile", "companion" or "hybrid"
  std::string Profile;
  std::vector<std::string> AdditionalModules;
  std::optional<std::map<std::string, bool>> GrantedCapabilities;
  std::optional<std::map<std::string, bool>> AvailableFeatures;
};

struct CatalogIndex {
  std::string ID;
  std::int64_t Version = 0;
  std::string SchemaURL;
  std::string Route;  // "via_mobile" or empty
  std::vector<std::string> Operations;
};

struct FastStartOperation {
  agentapi::Operation Operation;
  std::string Arguments;                    // raw JSON
  std::map<std::string, std::string> Defs;  // raw JSON by name; empty: left out
};

struct Discovery {
  std::string APIVersion;
  std::int64_t RegistryVersion = 0;
  std::map<std::string, std::string> Endpoint;  // "type", "id"
  // "id", "expires_at": strings; "grant_version": integer. Values are raw JSON
  // so that the session layer can add members of other kinds.
  std::map<std::string, std::string> Session;
  std::vector<CatalogIndex> Catalogs;
  std::vector<FastStartOperation> FastStart;
  std::map<std::string, std::int64_t> Limits;
  std::string ContextDelta;  // raw JSON; empty here, filled by the call service
  bool ProductionE2EE = false;
  std::string SecurityNotice;
};

struct CatalogDocument {
  std::string APIVersion;
  std::int64_t RegistryVersion = 0;
  agentapi::Catalog Catalog;
  std::vector<Operation> Operations;
  std::map<std::string, std::string> Schemas;  // raw JSON by name
};

struct Registry {
  std::string APIVersion;
  std::int64_t RegistryVersion = 0;
  std::string SchemaDialect;
  std::vector<ProjectionModule> ProjectionModules;
  std::vector<ProjectionProfile> ProjectionProfiles;
  agentapi::OperationStatus OperationStatus;
  std::map<std::string, std::vector<std::string>> FeatureRequirements;
  std::vector<Catalog> Catalogs;
  std::vector<Operation> Operations;
  std::map<std::string, cspwire::JSONRaw> Definitions;

  friend bool operator==(const Registry&, const Registry&) = default;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&Registry::APIVersion>("api_version"),
        cspwire::JSONMember<&Registry::RegistryVersion>("registry_version"),
        cspwire::JSONMember<&Registry::SchemaDialect>("schema_dialect"),
        cspwire::JSONMember<&Registry::ProjectionModules>("projection_modules"),
        cspwire::JSONMember<&Registry::ProjectionProfiles>("projection_profiles"),
        cspwire::JSONMember<&Registry::OperationStatus>("operation_status"),
        cspwire::JSONMember<&Registry::FeatureRequirements>("feature_requirements"),
        cspwire::JSONMember<&Registry::Catalogs>("catalogs"),
        cspwire::JSONMember<&Registry::Operations>("operations"),
        cspwire::JSONMember<&Registry::Definitions>("$defs"));
  }

  // The checks of a loaded document, in order; the first failure is returned.
  base::Error Validate() const;

  // The first operation of that exact name.
  std::optional<agentapi::Operation> FindOperation(std::string_view name) const;
  // A fresh copy of one "$defs" value.
  std::optional<std::string> Schema(std::string_view name) const;
  std::vector<agentapi::Operation> CatalogOperations(std::string_view catalog) const;
  // "common" catalogs plus the type's own; every catalog for "hybrid".
  base::Result<std::vector<agentapi::Catalog>> EndpointCatalogs(std::string_view endpoint) const;
  bool AllowsErrorCode(std::string_view operation, std::string_view code) const;
  // "incomplete", "announced", or the default status.
  std::string operationStatus(std::string_view name) const;

  base::Result<std::vector<agentapi::Operation>> Project(const ProjectionRequest& request) const;
  base::Result<agentapi::CatalogDocument> CatalogDocumentProjected(
      std::string_view catalog, const ProjectionRequest& request) const;
  base::Result<agentapi::CatalogDocument> CatalogDocument(
      std::string_view catalog, std::string_view endpoint,
      const std::optional<std::map<std::string, bool>>& grants) const;
  base::Result<agentapi::Discovery> DiscoveryProjected(const ProjectionRequest& request,
                                                       std::string_view endpointID,
                                                       std::string_view sessionID,
                                                       std::string_view expiresAt,
                                                       std::int64_t grantVersion) const;
  base::Result<agentapi::Discovery> Discovery(
      std::string_view endpoint, std::string_view endpointID, std::string_view sessionID,
      std::string_view expiresAt, std::int64_t grantVersion,
      const std::optional<std::map<std::string, bool>>& grants) const;

  // Checks a call's arguments against the operation's schema. Errors: "agent
  // operation unavailable", "agent operation schema unavailable", "agent
  // operation arguments rejected", "agent operation schema rejected".
  base::Error ValidateArguments(std::string_view operation, std::string_view arguments) const;
  // Checks a completed result against the operation's response schema.
  // Errors: "agent operation response schema unavailable", "agent operation
  // response rejected".
  base::Error ValidateCompletedResponse(std::string_view operation, std::string_view result) const;
  // "$defs" by name, for the checker.
  SchemaDefinitions definitionLookup() const;

  // Every definition `schema` reaches through "#/$defs/" references, by name;
  // nothing when it reaches none.
  std::optional<std::map<std::string, std::string>> referencedDefinitions(
      std::string_view schema) const;
};

// Decodes and validates the built-in document; errors are "decode agent
// registry: " and the reader's message, or Validate's first failure.
base::Result<Registry> Load();

// Decodes and validates `document` as Load does the built-in one.
base::Result<Registry> LoadDocument(std::string_view document);

// SHA-256 over "QS canonical agent registry digest v1", a zero byte, the
// document's length (64-bit big-endian) and the built-in document's bytes.
base::crypto::Digest32 RegistryDigest();

// The same digest over any document text.
base::crypto::Digest32 registryDigestOf(std::string_view document);

// The built-in document's bytes.
std::string_view RegistryDocument();

// The JSON forms: record members in their declared order, map members in
// ascending byte order, raw values exactly as stored, lists never null.
std::string WriteOperation(const Operation& op);
std::string WriteDiscovery(const Discovery& doc);
std::string WriteCatalogDocument(const CatalogDocument& doc);

// Go-style quoting used in error texts: double quotes, backslash escapes.
std::string quote(std::string_view text);

}  // namespace agentapi
