/*
 * Pins the exact wording of ProtocolSkew::to_string() for an agent older and one newer than this
 * client.
 */
#include <gtest/gtest.h>

#include "ipc/protocol_skew.hpp"

namespace quillfen::ipc {
namespace {

TEST(ProtocolSkew, TextsNameThePeerVersionFirstAndOursSecond) {
  struct Case {
    ProtocolSkew skew;
    std::string text;
  };
  // Both texts name v35 as the client's own version, so raising that version means changing both.
  const std::vector<Case> cases{
      {{ProtocolSkew::Kind::AgentOlder, 34},
       "the agent speaks protocol v34, older than this client's v35; it is waiting to be replaced"},
      {{ProtocolSkew::Kind::AgentNewer, 36},
       "the agent speaks protocol v36, newer than this client's v35; this process needs a relaunch"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.skew.to_string(), c.text);
}

}  // namespace
}  // namespace quillfen::ipc
