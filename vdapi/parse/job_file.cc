#include "vdapi/parse/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/parse/jcf_messages.h"
#include "vdapi/parse/jcf_read.h"
#include "vdapi/parse/jcf_steps.h"

extern char** environ;

namespace vd {

namespace {

std::string currentDir() {
  std::string dir(4096, '\0');
  while (getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE || dir.size() > (1u << 20)) return "/";
    dir.resize(dir.size() * 2);
  }
  dir.resize(strlen(dir.c_str()));
  return dir;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

// `path` opened for reading when it is a regular file. Opened without
// waiting, so that a FIFO without a writer is refused at once rather than
// waited on; null with *err set otherwise.
FILE* openRegular(const char* path, VdError** err) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = jcf::cannotOpen(path, errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = jcf::cannotOpen(path, errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = jcf::notRegularFile(path, fileKind(st.st_mode));
    ::close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    *err = jcf::cannotOpen(path, errno);
    ::close(fd);
  }
  return fp;
}

}  // namespace

int parseJobFileWith(const char* path, const JcfSetting& given, Job** job, VdError** err,
                     std::vector<std::string>* notes) {
  *job = nullptr;
  auto fail = [&](VdError* e) {
    if (err) {
      *err = e;
    } else {
      delete e;
    }
    return -1;
  };
  if (path == nullptr) return fail(jcf::cannotOpen("", ENOENT));
  VdError* refused = nullptr;
  std::unique_ptr<FILE, FileCloser> fp(openRegular(path, &refused));
  if (!fp) return fail(refused);
  int kind = type_of_input_file(fp.get());
  rewind(fp.get());
  std::vector<JcfEntry> entries;
  if (VdError* e = readJcfEntries(fp.get(), path, kind, true, &entries)) return fail(e);
  JcfSetting setting = given;
  if (setting.commandFile.empty()) {
    setting.commandFile = path[0] == '/' || setting.submitDir.empty() ? path : setting.submitDir + "/" + path;
  }
  std::unique_ptr<Job> j(new Job());
  if (VdError* e = assembleJob(path, entries, kind, setting, j.get(), notes)) return fail(e);
  *job = j.release();
  return 0;
}

int parseJobFile(const char* path, Job** job, VdError** err) { return parseJobFile(path, job, err, nullptr); }

int parseJobFile(const char* path, Job** job, VdError** err, std::vector<std::string>* notes) {
  JcfSetting setting;
  setting.submitDir = currentDir();
  setting.environ = ::environ;
  setting.now = time(nullptr);
  std::vector<std::string> kept;
  int rc = parseJobFileWith(path, setting, job, err, notes ? notes : &kept);
  for (const std::string& n : kept) dprintfx(D_ALWAYS | D_NOHEADER, "%s", n.c_str());
  return rc;
}

}  // namespace vd
