#include "companion/cspwormhole/spake2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/testing/scripted_random.h"

namespace cspwormhole {
namespace {

std::string Hex(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
base::Bytes Unhex(const std::string& h) {
  base::Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(std::uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// testdata/spake2_oracle.py runs python3-spake2's SPAKE2_Symmetric.
std::map<std::string, std::string> Oracle() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspwormhole/testdata/spake2_oracle.txt");
  std::map<std::string, std::string> m;
  std::string k, v;
  while (in >> k >> v) m[k] = v;
  return m;
}

TEST(Spake2, BlindingPointEqualsThePackages) {
  EXPECT_EQ(Hex(Spake2BlindingPoint()), Oracle().at("S"));
}

TEST(Spake2, MessagesAndKeysMatchTheOracle) {
  auto o = Oracle();
  const auto pw = Unhex(o.at("password"));
  const auto id = Unhex(o.at("id"));
  base::ScriptedRandom ra(Unhex(o.at("entropy_a"))), rb(Unhex(o.at("entropy_b")));
  Spake2Symmetric a(pw, id, ra), b(pw, id, rb);
  EXPECT_EQ(Hex(a.Message()), o.at("message_a"));
  EXPECT_EQ(Hex(b.Message()), o.at("message_b"));
  auto ka = a.Finish(b.Message());
  auto kb = b.Finish(a.Message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(Hex(ka->view()), o.at("key"));
  EXPECT_EQ(Hex(kb->view()), o.at("key"));

  // The peer with another password: a key that differs, as the oracle's.
  base::ScriptedRandom ra2(Unhex(o.at("entropy_a")));
  Spake2Symmetric a2(pw, id, ra2);
  auto kc = a2.Finish(Unhex(o.at("message_c")));
  ASSERT_TRUE(kc);
  EXPECT_EQ(Hex(kc->view()), o.at("key_a_with_c"));
}

TEST(Spake2, RefusesBadMessages) {
  const base::Bytes pw = base::ToBytes("7-a"), id = base::ToBytes("app");
  auto fresh = [&] { return std::make_unique<Spake2Symmetric>(pw, id, base::SystemRandom()); };
  auto own = fresh();
  EXPECT_FALSE(own->Finish(own->Message()));  // reflection
  base::Bytes wrongSide = fresh()->Message();
  wrongSide[0] = 'A';
  EXPECT_FALSE(fresh()->Finish(wrongSide));
  base::Bytes identity(33, 0);
  identity[0] = 'S';
  identity[1] = 1;  // the neutral element encodes as y = 1
  EXPECT_FALSE(fresh()->Finish(identity));
  EXPECT_FALSE(fresh()->Finish(base::ByteView(fresh()->Message()).first(32)));
  auto once = fresh();
  auto peer = fresh()->Message();
  EXPECT_TRUE(once->Finish(peer));
  EXPECT_FALSE(once->Finish(peer));
}

}  // namespace
}  // namespace cspwormhole
