// msg_extract: collects the catalogued messages of the sources into a gencat
// input file. The code is the source of the catalogue: every call that names
// a catalogue set, a message number and a default text as literals puts that
// text into the catalogue (docs/catalogue.md gives the exact form).
//
//   msg_extract -o vandl.msg [-x omit.list] [-l file-list] [file-or-folder...]
//
// Exit status 0 when the catalogue was written, 1 when the sources disagree
// (one set and number with two texts, a default that is not a sound format,
// a text that cannot go into a catalogue), 2 on a usage or file error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vdapi/log/format_signature.h"

namespace {

// The catalogued calls: name, then how many arguments come before the set.
struct Callee {
  const char* name;
  int skip;
};
const Callee kCallees[] = {
    {"dprintfx", 1},        // (flags, set, number, default, ...)
    {"dprintfToBuf", 2},    // (buffer, flags, set, number, default, ...)
    {"VdError", 2},         // (severity, flags, set, number, default, ...)
    {"catgets", 1},         // (catalogue, set, number, default)
    {"catalogText", 1},     // (catalogue, set, number, default)
    {"xvandl_dprintf", 2},  // (flags, catalogue, set, number, default, ...)
    {"catalogEntry", 0},    // (set, number, default): a table's entry
};

enum class Kind { kIdent, kNumber, kString, kBadString, kPunct };

struct Token {
  Kind kind;
  std::string text;  // identifier, number or punctuation as written; a string's bytes
  int line;
};

struct Message {
  std::string text;
  std::string sig;
  std::string where;
};

int g_errors = 0;

void error(const std::string& where, const std::string& what) {
  fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
  ++g_errors;
}

// Decodes the body of a C string literal (between the quotes); false on an
// escape that cannot be decoded here.
bool decodeEscapes(const std::string& body, std::string* out) {
  out->clear();
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    c = body[i];
    switch (c) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'v': *out += '\v'; break;
      case '\\': case '"': case '\'': case '?': *out += c; break;
      case 'x': {
        int v = 0, n = 0;
        while (i + 1 < body.size() && isxdigit(static_cast<unsigned char>(body[i + 1]))) {
          v = v * 16 + (isdigit(static_cast<unsigned char>(body[i + 1])) ? body[i + 1] - '0'
                                                                          : (tolower(body[i + 1]) - 'a' + 10));
          ++i;
          ++n;
        }
        if (n == 0 || v > 255) return false;
        *out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0', n = 1;
          while (n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7') {
            v = v * 8 + (body[++i] - '0');
            ++n;
          }
          *out += static_cast<char>(v);
          break;
        }
        return false;
    }
  }
  return true;
}

// Splits a source into tokens, dropping comments.
std::vector<Token> tokenize(const std::string& src) {
  std::vector<Token> out;
  size_t i = 0, n = src.size();
  int line = 1;
  while (i < n) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      while (i < n && src[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(src[i] == '*' && src[i + 1] == '/')) {
        if (src[i] == '\n') ++line;
        ++i;
      }
      i += 2;
    } else if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t s = i;
      while (i < n && (isalnum(static_cast<unsigned char>(src[i])) || src[i] == '_')) ++i;
      std::string word = src.substr(s, i - s);
      bool prefix = word == "L" || word == "u" || word == "U" || word == "u8" || word == "R" || word == "LR" ||
                    word == "uR" || word == "UR" || word == "u8R";
      if (prefix && i < n && src[i] == '"') {
        int start_line = line;
        if (word.back() == 'R') {
          // Raw string: R"delim( ... )delim"
          size_t open = src.find('(', i);
          std::string delim = open == std::string::npos ? "" : src.substr(i + 1, open - i - 1);
          size_t close = open == std::string::npos ? std::string::npos : src.find(")" + delim + "\"", open);
          if (close == std::string::npos) break;
          std::string body = src.substr(open + 1, close - open - 1);
          for (char b : body) line += b == '\n';
          i = close + delim.size() + 2;
          out.push_back({word == "R" ? Kind::kString : Kind::kBadString, body, start_line});
        } else {
          size_t s2 = ++i;
          while (i < n && src[i] != '"') i += src[i] == '\\' ? 2 : 1;
          ++i;
          out.push_back({Kind::kBadString, src.substr(s2, i - s2 - 1), start_line});
        }
        continue;
      }
      out.push_back({Kind::kIdent, word, line});
    } else if (isdigit(static_cast<unsigned char>(c))) {
      size_t s = i;
      while (i < n && (isalnum(static_cast<unsigned char>(src[i])) || src[i] == '\'' || src[i] == '.')) ++i;
      out.push_back({Kind::kNumber, src.substr(s, i - s), line});
    } else if (c == '"' || c == '\'') {
      size_t s = ++i;
      while (i < n && src[i] != c && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
      std::string body = src.substr(s, (i < n ? i : n) - s);
      ++i;
      if (c == '\'') {
        out.push_back({Kind::kPunct, "'", line});
        continue;
      }
      std::string decoded;
      out.push_back({decodeEscapes(body, &decoded) ? Kind::kString : Kind::kBadString, decoded, line});
    } else if (c == ':' && i + 1 < n && src[i + 1] == ':') {
      out.push_back({Kind::kPunct, "::", line});
      i += 2;
    } else {
      out.push_back({Kind::kPunct, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

// An integer literal's value; false when the token is not one.
bool intValue(const Token& t, long* v) {
  if (t.kind != Kind::kNumber) return false;
  std::string digits;
  for (char c : t.text) {
    if (c != '\'') digits += c;
  }
  while (!digits.empty() && strchr("uUlL", digits.back())) digits.pop_back();
  char* end = nullptr;
  *v = strtol(digits.c_str(), &end, 0);
  return end && *end == '\0' && !digits.empty();
}

class Collector {
 public:
  void addOmit(int set, int number) { omit_.insert({set, number}); }

  void scan(const std::string& path, const std::string& src) {
    std::vector<Token> toks = tokenize(src);
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
      if (toks[i].kind != Kind::kIdent || toks[i + 1].text != "(") continue;
      for (const Callee& c : kCallees) {
        if (toks[i].text == c.name) call(path, toks, i + 1, c.skip);
      }
    }
  }

  // Writes the gencat input; false on a write error.
  bool write(const std::string& out_path) const {
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << "$ Generated from the sources by msg_extract; do not edit.\n$quote \"\n";
    int set = -1;
    for (const auto& [key, m] : messages_) {
      if (omit_.count(key) || m.text.empty()) continue;
      if (key.first != set) {
        set = key.first;
        out << "$set " << set << "\n";
      }
      out << key.second << " \"" << escape(m.text) << "\"\n";
    }
    out.close();
    return static_cast<bool>(out);
  }

 private:
  void call(const std::string& path, const std::vector<Token>& toks, size_t open, int skip) {
    // Arguments at depth 0, each a run of tokens.
    std::vector<std::vector<const Token*>> args(1);
    int depth = 0;
    size_t i = open + 1;
    for (; i < toks.size(); ++i) {
      const std::string& t = toks[i].text;
      if (toks[i].kind == Kind::kPunct && (t == "(" || t == "[" || t == "{")) ++depth;
      if (toks[i].kind == Kind::kPunct && (t == ")" || t == "]" || t == "}")) {
        if (depth == 0) break;
        --depth;
      }
      if (depth == 0 && toks[i].kind == Kind::kPunct && t == ",") {
        args.emplace_back();
      } else {
        args.back().push_back(&toks[i]);
      }
    }
    if (static_cast<int>(args.size()) < skip + 3) return;
    const auto& a_set = args[skip];
    const auto& a_num = args[skip + 1];
    long set, number;
    if (a_set.size() != 1 || a_num.size() != 1 || !intValue(*a_set[0], &set) || !intValue(*a_num[0], &number)) return;
    std::string where = path + ":" + std::to_string(a_set[0]->line);
    std::string text;
    for (const Token* t : args[skip + 2]) {
      if (t->kind != Kind::kString) {
        error(where, "message " + key(set, number) + ": the default text must be a plain string literal");
        return;
      }
      text += t->text;
    }
    if (args[skip + 2].empty()) {
      error(where, "message " + key(set, number) + " has no default text");
      return;
    }
    record(where, static_cast<int>(set), static_cast<int>(number), text);
  }

  void record(const std::string& where, int set, int number, const std::string& text) {
    if (set < 1 || number < 1) {
      error(where, "message " + key(set, number) + ": set and number start at 1");
      return;
    }
    std::pair<int, int> k{set, number};
    if (omit_.count(k)) return;
    for (unsigned char c : text) {
      if (c >= 0x80) {
        error(where, "message " + key(set, number) + ": only ASCII text can go into the catalogue");
        return;
      }
    }
    std::string sig;
    if (!vd::formatSignature(text.c_str(), &sig)) {
      error(where, "message " + key(set, number) + ": the default text is not a sound format (\"" +
                       escape(text) + "\")");
      return;
    }
    if (set == 56) checkSet56(where, number, text);
    auto found = messages_.find(k);
    if (found == messages_.end()) {
      messages_[k] = Message{text, sig, where};
      return;
    }
    const Message& m = found->second;
    if (m.text == text) return;
    std::string why = m.sig == sig ? "two texts" : "two texts with different conversion signatures ('" + m.sig +
                                                       "' and '" + sig + "')";
    error(where, "message " + key(set, number) + " has " + why + ":\n  " + m.where + ": \"" + escape(m.text) +
                     "\"\n  " + where + ": \"" + escape(text) + "\"\n  give both the same text, or list \"" +
                     std::to_string(set) + " " + std::to_string(number) +
                     "\" in vdapi/messages/omit.list so that each call keeps its own default");
  }

  // Set 56 numbers carry the identifier 3867-(825 + n).
  static void checkSet56(const std::string& where, int number, const std::string& text) {
    size_t at = text.find("3867-");
    if (at == std::string::npos) return;
    int id = atoi(text.c_str() + at + 5);
    if (id != 825 + number) {
      error(where, "message " + key(56, number) + " carries 3867-" + std::to_string(id) + "; set 56 number " +
                       std::to_string(number) + " is 3867-" + std::to_string(825 + number));
    }
  }

  static std::string key(long set, long number) { return std::to_string(set) + ", " + std::to_string(number); }

  static std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        char oct[8];
        snprintf(oct, sizeof oct, "\\%03o", c);
        out += oct;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  std::map<std::pair<int, int>, Message> messages_;
  std::set<std::pair<int, int>> omit_;
};

bool isSource(const std::filesystem::path& p) {
  static const char* const kExt[] = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp"};
  for (const char* e : kExt) {
    if (p.extension() == e) return true;
  }
  return false;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Reads "set number" lines ('#' starts a comment); false on a bad line.
bool readOmit(const std::string& path, Collector* c) {
  std::string text;
  if (!readFile(path, &text)) {
    fprintf(stderr, "msg_extract: cannot read %s\n", path.c_str());
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  bool ok = true;
  while (std::getline(lines, line)) {
    ++n;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    int set, number;
    std::string extra;
    if (!(words >> set)) {
      words.clear();
      if (words >> extra) {
        fprintf(stderr, "%s:%d: expected \"set number\"\n", path.c_str(), n);
        ok = false;
      }
      continue;
    }
    if (!(words >> number) || (words >> extra)) {
      fprintf(stderr, "%s:%d: expected \"set number\"\n", path.c_str(), n);
      ok = false;
      continue;
    }
    c->addOmit(set, number);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, omit_path, list_path;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-o" || a == "-x" || a == "-l") && i + 1 < argc) {
      (a == "-o" ? out_path : a == "-x" ? omit_path : list_path) = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      inputs.push_back(a);
    } else {
      fprintf(stderr, "Usage: msg_extract -o out.msg [-x omit.list] [-l file-list] [file-or-folder...]\n");
      return 2;
    }
  }
  if (out_path.empty()) {
    fprintf(stderr, "Usage: msg_extract -o out.msg [-x omit.list] [-l file-list] [file-or-folder...]\n");
    return 2;
  }
  Collector c;
  if (!omit_path.empty() && !readOmit(omit_path, &c)) return 2;
  if (!list_path.empty()) {
    std::string list;
    if (!readFile(list_path, &list)) {
      fprintf(stderr, "msg_extract: cannot read %s\n", list_path.c_str());
      return 2;
    }
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) inputs.push_back(line);
    }
  }
  std::vector<std::string> files;
  for (const std::string& in : inputs) {
    std::error_code ec;
    if (std::filesystem::is_directory(in, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(in, ec)) {
        if (e.is_regular_file() && isSource(e.path())) files.push_back(e.path().string());
      }
    } else {
      files.push_back(in);
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    std::string src;
    if (!readFile(f, &src)) {
      fprintf(stderr, "msg_extract: cannot read %s\n", f.c_str());
      return 2;
    }
    c.scan(f, src);
  }
  if (g_errors > 0) {
    fprintf(stderr, "msg_extract: %d problem(s) in the catalogued messages; %s not written\n", g_errors,
            out_path.c_str());
    return 1;
  }
  if (!c.write(out_path)) {
    fprintf(stderr, "msg_extract: cannot write %s\n", out_path.c_str());
    return 2;
  }
  return 0;
}
