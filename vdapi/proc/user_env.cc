/*
 * Builds an environment and an argument vector, then replaces the running program with execve.
 * Both public forms end in runIn; the command form first splits its text into words. runIn finds
 * the user's credential and fills the environment in a fixed order, login values, given entries,
 * then missing user values, and that order decides which value wins.
 */
#include "vdapi/proc/user_env.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vdapi/proc/identity.h"

namespace {

// The entry's name: the text before "=", or "" for a marker.
std::string nameOf(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? std::string() : entry.substr(0, eq);
}

// Sets NAME=value, replacing an entry of that name; with `only_empty` an
// existing non-empty entry is kept.
void put(std::vector<std::string>& env, const char* name, const char* value, bool only_empty) {
  std::string key = name;
  for (std::string& e : env) {
    if (nameOf(e) == key) {
      // With `only_empty`, "HOME=" is 5 characters, the name's 4 plus one, so it is filled;
      // "HOME=/x" is longer and stays.
      if (!only_empty || e.size() == key.size() + 1) e = key + "=" + value;
      return;
    }
  }
  env.push_back(key + "=" + value);
}

int runIn(const char* user, int flags, char* const* given, char* const* argv) {
  if (user == nullptr || argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  vd::PreparedCred looked_up;
  const vd::PreparedCred* cred = vd::childCred();
  if (cred == nullptr || strcmp(cred->name.c_str(), user) != 0) {
    if (vd::prepareCred(user, &looked_up) != 0) {
      // A failure that left errno at 0 still gives the caller a reason.
      if (errno == 0) errno = ENOENT;
      return -1;
    }
    cred = &looked_up;
  }
  std::vector<std::string> env;
  if (flags & vd::kPenvLogin) {
    put(env, "USER", user, false);
    put(env, "LOGNAME", user, false);
    put(env, "HOME", cred->home.c_str(), false);
    put(env, "SHELL", cred->shell.c_str(), false);
    put(env, "PATH", "/usr/bin:/bin", false);
  }
  for (char* const* e = given; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = nameOf(entry);
    if (name.empty()) continue;
    put(env, name.c_str(), entry.c_str() + name.size() + 1, false);
  }
  // This comes after the given entries, so that their non-empty values are kept.
  if (flags & vd::kPenvUserVars) {
    put(env, "USER", user, true);
    put(env, "LOGNAME", user, true);
    put(env, "HOME", cred->home.c_str(), true);
    put(env, "SHELL", cred->shell.c_str(), true);
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, which must not grow or change from here on.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(argv[0], argv, envp.data());
  return -1;
}

}  // namespace

int vdsetpenv(const char* user, int flags, char* const* env, char* const* argv) {
  return runIn(user, flags, env, argv);
}

int vdsetpenv(const char* user, int flags, char* const* env, const char* command) {
  if (command == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> words;
  const char* p = command;
  while (*p == ' ' || *p == '\t') ++p;
  while (*p) {
    size_t n = strcspn(p, " \t");
    words.emplace_back(p, n);
    p += n;
    while (*p == ' ' || *p == '\t') ++p;
    // "/bin/sh -c exec ls -l" becomes three words: "/bin/sh", "-c" and "exec ls -l". The blanks
    // inside the rest are kept.
    if (words.size() == 2 && words[1] == "-c") {
      if (*p) words.emplace_back(p);
      break;
    }
  }
  if (words.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return runIn(user, flags, env, argv.data());
}
