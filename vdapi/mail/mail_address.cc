#include "vdapi/mail/mail_address.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "vdapi/base/hosts.h"
#include "vdapi/log/dprintf.h"

namespace {

constexpr size_t kMaxHeaderLine = 998;

bool allOf(const char* text, const char* extra) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr(extra, c);
    if (!ok) return false;
  }
  return true;
}

// True when `host` names this machine: its full name or the first label.
bool isLocalHost(const char* host) {
  if (strcasecmp(host, "localhost") == 0) return true;
  const string& full = vd::localFullHostName();
  if (strcasecmp(host, full.c_str()) == 0) return true;
  int dot = full.find('.');
  string shortName = dot < 0 ? full : full.substr(0, dot);
  return strcasecmp(host, shortName.c_str()) == 0;
}

// `text` with its control characters written as \xNN, for the log.
std::string printable(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    unsigned char u = static_cast<unsigned char>(*p);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

namespace vd {

// A leading "-" is refused too: no user name has one, and the word must not
// read as an option to any mail program, "--" or not.
bool isMailName(const char* text) { return allOf(text, "._-") && text[0] != '-'; }

bool isMailHost(const char* text) { return allOf(text, ".-"); }

std::vector<std::string> mailAddresses(const char* recipients, const char* host) {
  std::vector<std::string> out;
  if (recipients == nullptr) return out;
  bool has_host = host != nullptr && *host != '\0';
  bool host_ok = !has_host || isMailHost(host);
  if (!host_ok) dprintfx(D_ALWAYS, "Mail: refusing the host \"%s\": not a host name.\n", host);
  bool foreign = has_host && host_ok && !isLocalHost(host);
  // Security: a control character could start a new header or a new
  // recipient in what the mail program reads; a text holding one is not
  // mailed at all. A tab separates recipients like a blank.
  for (const char* c = recipients; *c; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) {
      dprintfx(D_ALWAYS, "Mail: refusing the recipients \"%s\": they hold control character 0x%02x.\n",
               printable(recipients).c_str(), u);
      return out;
    }
  }
  const char* p = recipients;
  while (*p) {
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t");
    if (n == 0) break;
    std::string word(p, n);
    p += n;
    size_t at = word.find('@');
    bool ok;
    if (at != std::string::npos) {
      ok = isMailName(word.substr(0, at).c_str()) && isMailHost(word.substr(at + 1).c_str());
    } else {
      ok = isMailName(word.c_str()) && host_ok;
      if (ok && foreign) word += std::string("@") + host;
    }
    if (!ok) {
      dprintfx(D_ALWAYS, "Mail: refusing the recipient \"%s\".\n", word.c_str());
      continue;
    }
    out.push_back(word);
  }
  return out;
}

std::string headerLine(const char* name, const char* text) {
  std::string line = std::string(name) + ": ";
  bool in_break = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\r' || *p == '\n') {
      in_break = true;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(*p);
    if (u == '\t') u = ' ';
    // Other control characters (ESC, DEL, ...) reach no header.
    if (u < 0x20 || u == 0x7F) continue;
    if (in_break) line += ' ';
    in_break = false;
    line += static_cast<char>(u);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() > kMaxHeaderLine) line.resize(kMaxHeaderLine);
  return line;
}

}  // namespace vd
