// A temporary directory for one test, removed with everything in it at the
// end. Mode 01777, like /tmp, so test users can create files in it.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <string>
#include <vector>

namespace vd_test {

// The folder test folders are made in: $VD_TEST_ROOT when it is set (a
// long benchmark keeps its folders out of the clean-up of old /tmp/vd_*
// folders), else /tmp.
std::string testRoot();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to the file `name` (created or truncated) with `mode`;
  // returns its path. The test fails on error.
  std::string write(const std::string& name, const std::string& text, int mode = 0644) const;
  // The whole content of a file; "" when it cannot be read.
  static std::string read(const std::string& path);
  // The names in folder `dir` but "." and "..", sorted; none when it
  // cannot be read.
  static std::vector<std::string> names(const std::string& dir);

 private:
  std::string path_;
};

}  // namespace vd_test

#endif
