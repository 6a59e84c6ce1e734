#include "companion/agentapi/registry.h"

#include <cstdio>
#include <set>
#include <unordered_set>

#include "companion/agentapi/embedded.h"

namespace agentapi {
namespace {

// The document holds far more values than the peer-facing default budget; it
// is our own text, so the budget only has to fit it with room to grow.
constexpr std::size_t kMaxDocumentBytes = 1 << 20;
constexpr std::size_t kMaxDocumentValues = 1 << 16;

bool lowerSnake(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool upperSnake(std::string_view s) {
  if (s.empty() || s[0] < 'A' || s[0] > 'Z') return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

base::Error fail(std::string text) { return base::Error::New(text); }

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Error Registry::Validate() const {
  if (APIVersion != kAPIVersion || RegistryVersion < 1) {
    return fail("agent registry version rejected");
  }
  if (SchemaDialect != kSchemaDialect) return fail("agent registry schema dialect rejected");

  std::unordered_set<std::string> catalogs;
  for (const auto& c : Catalogs) {
    if (c.ID.empty() || c.Purpose.empty() || c.ID.find_first_of(" /\\") != std::string::npos) {
      return fail("invalid catalog " + quote(c.ID));
    }
    if (c.Endpoint != "common" && c.Endpoint != "mobile" && c.Endpoint != "companion") {
      return fail("invalid endpoint " + quote(c.Endpoint));
    }
    if (!catalogs.insert(c.ID).second) return fail("duplicate catalog " + quote(c.ID));
  }

  std::unordered_set<std::string> operations;
  for (const auto& op : Operations) {
    const std::string name = quote(op.Name);
    if (!lowerSnake(op.Name) || op.Description.empty() || op.Capability.empty() ||
        op.Effect.empty() || op.Safety.empty()) {
      return fail("invalid operation " + name);
    }
    if (!operations.insert(op.Name).second) return fail("duplicate operation " + name);
    if (!catalogs.contains(op.Catalog)) {
      return fail("operation " + name + " references unknown catalog " + quote(op.Catalog));
    }
    if (!Definitions.contains(op.Schema)) {
      return fail("operation " + name + " references unknown schema " + quote(op.Schema));
    }
    if (!op.ResponseSchema.empty() && !Definitions.contains(op.ResponseSchema)) {
      return fail("operation " + name + " references unknown response schema " +
                  quote(op.ResponseSchema));
    }
    if (op.Catalog == "endpoint" && (op.ResponseSchema.empty() || op.ErrorCodes.empty())) {
      return fail("endpoint operation " + name + " lacks a closed response contract");
    }
    std::unordered_set<std::string> codes;
    for (const auto& code : op.ErrorCodes) {
      if (!upperSnake(code)) {
        return fail("operation " + name + " has invalid error code " + quote(code));
      }
      if (!codes.insert(code).second) {
        return fail("operation " + name + " repeats error code " + quote(code));
      }
    }
    if (op.Bootstrap != 0 && op.Bootstrap != 10) {
      return fail("operation " + name + " has invalid bootstrap priority");
    }
  }
  if (Operations.empty()) return fail("empty operation registry");

  std::unordered_set<std::string> modules;
  for (const auto& m : ProjectionModules) {
    std::string dashless = m.ID;
    for (char& c : dashless) {
      if (c == '-') c = '_';
    }
    if (!lowerSnake(dashless) || (m.Catalogs.empty() && m.Operations.empty())) {
      return fail("invalid projection module " + quote(m.ID));
    }
    if (!modules.insert(m.ID).second) return fail("duplicate projection module " + quote(m.ID));
    for (const auto& c : m.Catalogs) {
      if (!catalogs.contains(c)) {
        return fail("projection module " + quote(m.ID) + " references unknown catalog " + quote(c));
      }
    }
    for (const auto& o : m.Operations) {
      if (!operations.contains(o)) {
        return fail("projection module " + quote(m.ID) + " references unknown operation " +
                    quote(o));
      }
    }
  }

  std::unordered_set<std::string> profiles;
  for (const auto& p : ProjectionProfiles) {
    if (!lowerSnake(p.ID) || p.Modules.empty() || !profiles.insert(p.ID).second) {
      return fail("invalid or duplicate projection profile " + quote(p.ID));
    }
    for (const auto& m : p.Modules) {
      if (!modules.contains(m)) {
        return fail("projection profile " + quote(p.ID) + " references unknown module " + quote(m));
      }
    }
  }

  if (OperationStatus.Default != "functional") {
    return fail("operation status default must be functional");
  }
  std::unordered_set<std::string> listed;
  for (const auto& [word, list] : {std::pair{"incomplete", &OperationStatus.Incomplete},
                                   std::pair{"announced", &OperationStatus.Announced}}) {
    for (const auto& n : *list) {
      if (!operations.contains(n) || !listed.insert(n).second) {
        return fail(std::string("invalid or repeated ") + word + " operation " + quote(n));
      }
    }
  }

  for (const auto& [feature, ops] : FeatureRequirements) {
    if (!lowerSnake(feature)) return fail("invalid consumer feature " + quote(feature));
    for (const auto& o : ops) {
      if (!operations.contains(o)) {
        return fail("consumer feature " + quote(feature) + " references unknown operation " +
                    quote(o));
      }
    }
  }
  return {};
}

std::optional<Operation> Registry::FindOperation(std::string_view name) const {
  for (const auto& op : Operations) {
    if (op.Name == name) return op;
  }
  return std::nullopt;
}

std::optional<std::string> Registry::Schema(std::string_view name) const {
  auto it = Definitions.find(std::string(name));
  if (it == Definitions.end()) return std::nullopt;
  return it->second.Text;
}

std::vector<Operation> Registry::CatalogOperations(std::string_view catalog) const {
  std::vector<Operation> out;
  for (const auto& op : Operations) {
    if (op.Catalog == catalog) out.push_back(op);
  }
  return out;
}

base::Result<std::vector<Catalog>> Registry::EndpointCatalogs(std::string_view endpoint) const {
  if (endpoint != "mobile" && endpoint != "companion" && endpoint != "hybrid") {
    return std::unexpected(base::Error::New("endpoint type rejected"));
  }
  std::vector<Catalog> out;
  for (const auto& c : Catalogs) {
    if (endpoint == "hybrid" || c.Endpoint == "common" || c.Endpoint == endpoint) {
      out.push_back(c);
    }
  }
  return out;
}

bool Registry::AllowsErrorCode(std::string_view operation, std::string_view code) const {
  if (!upperSnake(code)) return false;
  for (const auto& op : Operations) {
    if (op.Name != operation) continue;
    for (const auto& c : op.ErrorCodes) {
      if (c == code) return true;
    }
    return false;
  }
  return false;
}

std::string Registry::operationStatus(std::string_view name) const {
  for (const auto& n : OperationStatus.Incomplete) {
    if (n == name) return "incomplete";
  }
  for (const auto& n : OperationStatus.Announced) {
    if (n == name) return "announced";
  }
  return OperationStatus.Default;
}

base::Result<Registry> LoadDocument(std::string_view document) {
  Registry reg;
  if (base::Error err =
          cspwire::DecodeJSONObjectWithin(document, kMaxDocumentBytes, kMaxDocumentValues, reg)) {
    return std::unexpected(base::Wrap(err, "decode agent registry"));
  }
  if (base::Error err = reg.Validate()) return std::unexpected(err);
  return reg;
}

base::Result<Registry> Load() { return LoadDocument(embedded::kRegistryDocument); }

std::string_view RegistryDocument() { return embedded::kRegistryDocument; }

base::crypto::Digest32 RegistryDigest() { return registryDigestOf(embedded::kRegistryDocument); }

base::crypto::Digest32 registryDigestOf(std::string_view doc) {
  static constexpr std::string_view kLabel = "QS canonical agent registry digest v1";
  std::uint8_t header[9] = {0};
  const std::uint64_t n = doc.size();
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return base::crypto::Sha256({base::AsBytes(kLabel), base::ByteView(header), base::AsBytes(doc)});
}

}  // namespace agentapi
