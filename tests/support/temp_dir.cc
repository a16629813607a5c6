/*
 * Makes a uniquely named directory for a test and gives helpers to write, read and list files. An
 * empty path_ means that creation failed, and the destructor then removes nothing.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vd_test {

std::string testRoot() {
  const char* root = getenv("VD_TEST_ROOT");
  return root != nullptr && *root != '\0' ? root : "/tmp";
}

TempDir::TempDir() {
  std::string pattern = testRoot() + "/vd_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  const char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
  // mkdtemp creates the directory with mode 0700, which would keep other users out.
  chmod(path_.c_str(), 01777);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text, int mode) const {
  std::string p = file(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0) << p;
  if (fd < 0) return p;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here.
  fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  return p;
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> TempDir::names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code failed;
  for (const auto& e : std::filesystem::directory_iterator(dir, failed)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vd_test
