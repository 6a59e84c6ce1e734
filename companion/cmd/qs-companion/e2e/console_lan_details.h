// What the console's M shows for direct LAN once L opened it, read off the
// terminal as the README has the person pass it to a controller: the
// companion's ID, the listener's address and port, and the LAN password.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testkit/terminal_session.h"

namespace qscompanion::e2e {

struct ConsoleLANDetails {
  std::string computerID;
  std::string address;  // 127.0.0.1:PORT
  int port = 0;
  std::string password;
};

// Types M and reads the lines; a failure is added when they are not all there
// (and the direct LAN line, where shown, names another port).
inline ConsoleLANDetails ShowLAN(testkit::TerminalSession& s) {
  const std::size_t mark = s.Output().size();
  s.Type("m\n");
  EXPECT_TRUE(s.WaitFor("Companion LAN temporary password: ", mark)) << s.Output();
  EXPECT_TRUE(s.WaitFor("\r\n", s.Output().find("Companion LAN temporary password: ", mark)))
      << s.Output();
  const std::string shown = s.Output().substr(mark);
  std::smatch m;
  ConsoleLANDetails out;
  if (!std::regex_search(
          shown, m,
          std::regex("Companion ID: ([0-9]{9})\r\n(?:Direct LAN: active, port ([0-9]+)\r\n)?"
                     "(?:[^\r]*\r\n)*?"
                     "LAN listener: (127\\.0\\.0\\.1:([0-9]+))\r\n"
                     "Companion LAN temporary password: ([0-9a-f]{48})\r\n"))) {
    ADD_FAILURE() << shown;
    return out;
  }
  if (m[2].matched) {
    EXPECT_EQ(m[2].str(), m[4].str()) << shown;
  }
  out.computerID = m[1];
  out.address = m[3];
  out.port = std::stoi(m[4].str());
  out.password = m[5];
  return out;
}

}  // namespace qscompanion::e2e
