// What the roads that run a Mobile product host share: the scratch files
// they prepare, the phone's release the host is started with, the host's LAN
// port and the access file its LAN listener publishes.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "base/encoding.h"
#include "companion/cspwire/json.h"
#include "testkit/proc_table.h"
#include "testkit/trust_factory.h"

namespace qscompanion::e2e {

// The port the Mobile host's LAN listener takes.
inline constexpr int kMobileLANPort = 47641;

// For failure messages: the other programs that listen on the LAN port. A
// host that cannot listen there ends at its start with the fixed preparation
// sentence and no cause; on a shared machine the holder is most often another
// run's host (another checkout's tests, which the CTest resource lock does
// not cover, or scripts/run.sh). "" when no program other than `host` does.
inline std::string LANPortHolders(pid_t host) {
  std::string out;
  for (const std::string& holder : testkit::OtherProcessesListeningOn(kMobileLANPort, host))
    out += (out.empty() ? "" : ", ") + holder;
  return out.empty() ? out
                     : "LAN port " + std::to_string(kMobileLANPort) + " is held by: " + out + "\n";
}

// `from` at `to` (its folders made): a hard link where the file system
// allows, a copy otherwise.
inline void LinkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `text` as the whole of `path`, with `mode`.
inline void WriteFile(const std::filesystem::path& path, std::string_view text,
                      std::filesystem::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(path, mode);
}

// The phone's "qs-mobile" release under the embedded test set's root
// ("root-a"), asking for a companion.
inline std::string MobileRelease(testkit::TrustFactory& trust) {
  return base::EncodeBase64url(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-mobile", testkit::TrustFactory::kTestMobileMinimum,
                                  {{"qs-companion", 1}})));
}

// What "lan-access.json" holds.
struct LANAccess {
  std::string computer_id;
  std::string expires_at;
  std::string lan_address;
  std::string mode;
  std::string password;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&LANAccess::computer_id>("computer_id"),
                                cspwire::JSONMember<&LANAccess::expires_at>("expires_at"),
                                cspwire::JSONMember<&LANAccess::lan_address>("lan_address"),
                                cspwire::JSONMember<&LANAccess::mode>("mode"),
                                cspwire::JSONMember<&LANAccess::password>("password"));
  }
};

// "lan-access.json" of the product root `productRoot` (a failure when it
// does not decode).
inline LANAccess ReadLANAccess(const std::filesystem::path& productRoot) {
  LANAccess access;
  const std::string text = ReadAll(productRoot / "lan-access.json");
  EXPECT_FALSE(cspwire::DecodeJSONObject(text, 4096, access)) << text;
  return access;
}

}  // namespace qscompanion::e2e
