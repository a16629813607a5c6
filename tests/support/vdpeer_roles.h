// The roles of vdpeer: the listeners a role opens and the layouts of the
// codes it receives (rules) and of the answers it reads after a send.
// Later roles and codes are added to these tables (docs/vdpeer.md).
#ifndef TESTS_SUPPORT_VDPEER_ROLES_H
#define TESTS_SUPPORT_VDPEER_ROLES_H

#include <string>
#include <vector>

namespace vd_test {

// A code a role receives: read this layout; answer these items (none when
// null) under `answer_word` (0: the header's word).
struct RoleRule {
  int code;
  const char* read;
  const char* answer;
  int answer_word;
};

// The answer a send of `code` reads unless the send declares its own.
struct AnswerLayout {
  int code;
  const char* expect;
  int word;
};

struct Role {
  const char* name;
  // TCP listeners: the configuration key of each port and its default.
  std::vector<std::pair<const char*, int>> ports;
  // Unix stream sockets by file name in this machine's COMM directory.
  std::vector<const char*> comm_sockets;
  std::vector<RoleRule> rules;
};

// The role called `name`; null for none.
const Role* findRole(const std::string& name);
// The answer layout preset for a send of `code`; null for none.
const AnswerLayout* answerLayout(int code);

}  // namespace vd_test

#endif
