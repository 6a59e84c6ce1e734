// The published Noise_NN_25519_ChaChaPoly_SHA256 vector (testdata/), read with
// the strict JSON reader; shared by the package's tests (not part of the
// library).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "companion/cspwire/json.h"

namespace cspjoin::noise::testing_util {

inline const std::string kNoiseVectorFile =
    std::string(QS_SOURCE_ROOT) + "/companion/cspjoin/testdata/noise-nn-vectors.json";

struct Vector {
  std::string protocol;
  base::Bytes initPrologue, initEphemeral, respPrologue, respEphemeral, handshakeHash;
  std::vector<std::pair<base::Bytes, base::Bytes>> messages;  // payload, ciphertext
};

struct MessageJSON {
  std::string payload, ciphertext;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&MessageJSON::payload>("payload"),
                                cspwire::JSONMember<&MessageJSON::ciphertext>("ciphertext"));
  }
};
struct VectorJSON {
  std::string protocol_name, init_prologue, init_ephemeral, resp_prologue, resp_ephemeral,
      handshake_hash;
  std::vector<MessageJSON> messages;
  static constexpr auto JSONFields() {
    using V = VectorJSON;
    return cspwire::JSONMembers(cspwire::JSONMember<&V::protocol_name>("protocol_name"),
                                cspwire::JSONMember<&V::init_prologue>("init_prologue"),
                                cspwire::JSONMember<&V::init_ephemeral>("init_ephemeral"),
                                cspwire::JSONMember<&V::resp_prologue>("resp_prologue"),
                                cspwire::JSONMember<&V::resp_ephemeral>("resp_ephemeral"),
                                cspwire::JSONMember<&V::handshake_hash>("handshake_hash"),
                                cspwire::JSONMember<&V::messages>("messages"));
  }
};
struct FileJSON {
  std::vector<VectorJSON> vectors;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&FileJSON::vectors>("vectors"));
  }
};

// The file's one vector; an empty Vector (no messages) when it cannot be read.
inline Vector LoadVector() {
  std::ifstream in(kNoiseVectorFile);
  std::stringstream text;
  text << in.rdbuf();
  FileJSON file;
  Vector v;
  if (cspwire::DecodeJSONObject(text.str(), 1 << 16, file) || file.vectors.size() != 1) return v;
  const VectorJSON& j = file.vectors[0];
  auto hex = [](const std::string& h) { return base::FromHex(h).value_or(base::Bytes{}); };
  v.protocol = j.protocol_name;
  v.initPrologue = hex(j.init_prologue);
  v.initEphemeral = hex(j.init_ephemeral);
  v.respPrologue = hex(j.resp_prologue);
  v.respEphemeral = hex(j.resp_ephemeral);
  v.handshakeHash = hex(j.handshake_hash);
  for (const auto& m : j.messages) v.messages.emplace_back(hex(m.payload), hex(m.ciphertext));
  return v;
}

}  // namespace cspjoin::noise::testing_util
