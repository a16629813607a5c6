#include "vdapi/mail/tail_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "vdapi/log/printer.h"
#include "vdapi/mail/mailer.h"
#include "vdapi/net/file_desc.h"

namespace {

// Lines longer than this are not worth a mail; the tail is read from at
// most this far before the end.
constexpr off_t kTailBytes = 64 * 1024;

}  // namespace

namespace vd {

int tailFileIntoMail(Mailer* mailer, const char* path, int lines) {
  if (mailer == nullptr || path == nullptr || lines <= 0) return 0;
  std::unique_ptr<FileDesc> fd(FileDesc::open(path, O_RDONLY));
  if (!fd) return 0;
  struct stat st;
  if (fstat(fd->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  if (lseek(fd->fd(), from, SEEK_SET) < 0) return 0;
  std::string text;
  char buf[8192];
  ssize_t got;
  while ((got = fd->read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  // Reading from the middle of the file: the first piece is not a line.
  size_t start = 0;
  if (from > 0) {
    size_t nl = text.find('\n');
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::vector<std::string> all;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    all.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  size_t first = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
  for (size_t i = first; i < all.size(); ++i) mailer->append_line("%s\n", all[i].c_str());
  return static_cast<int>(all.size() - first);
}

int tailLogIntoMail(Mailer* mailer, int lines) {
  Printer* printer = Printer::defPrinter();
  if (printer == nullptr || printer->output() == nullptr) return 0;
  const char* name = printer->output()->getName();
  if (name == nullptr || name[0] != '/') return 0;
  return tailFileIntoMail(mailer, name, lines);
}

}  // namespace vd
