// The reader of the active central manager record.
#include "commands/support/cm_record_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// The mask can only be read by setting it, so it is 0 for a moment and then put back.
mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The sizes lie around the limit: 255 and 256 bytes come back whole, 300 bytes as the first 256.
// An empty record gives an empty string, not null. The caller frees the result.
TEST(CmRecord, ReturnsAtMost256BytesAsWritten) {
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(255, 'c'), std::string(255, 'c')},
      {std::string(256, 'c'), std::string(256, 'c')},
      {std::string(300, 'c'), std::string(256, 'c')},
      {"cm1.example\n", "cm1.example\n"},  // returned as is
  };
  for (const Case& c : cases) {
    vd_test::TempDir dir;
    dir.write("Vandl_CM", c.content);
    char* got = ReadCmRec(dir.path().c_str());
    ASSERT_NE(got, nullptr) << c.content.size();
    EXPECT_EQ(std::string(got), c.expected) << c.content.size();
    free(got);
  }
}

TEST(CmRecord, NoRecordGivesNull) {
  vd_test::TempDir dir;
  EXPECT_EQ(ReadCmRec(dir.path().c_str()), nullptr);
  EXPECT_EQ(ReadCmRec(nullptr), nullptr);
  EXPECT_EQ(OpenCmFile(nullptr, "rb"), nullptr);
}

// Each round adds a slash and 200 characters, so `deep` ends between 4000 and 4200 characters.
TEST(CmRecord, ALongDirectoryPathIsNeverCut) {
  vd_test::TempDir dir;
  // Nested 200-character folders: a path of some 4,000 characters is read
  // whole; one of 5,000 (more than the system opens) gives NULL, and no
  // fixed buffer is there to overflow or cut.
  std::string deep = dir.path();
  while (deep.size() < 4000) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  {
    FILE* fp = OpenCmFile(deep.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("deep.example", fp);
    fclose(fp);
  }
  char* got = ReadCmRec(deep.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "deep.example");
  free(got);
  std::string tooLong = deep;
  while (tooLong.size() < 5000) tooLong += "/" + std::string(200, 'd');
  EXPECT_EQ(ReadCmRec(tooLong.c_str()), nullptr);
}

// Under the test's own mask 077 a new file would get mode 0600. The expected 0644 is 0666 without
// the bits of 022, which shows that the mask was changed for the open; reading 077 afterwards
// shows that it was put back.
TEST(CmRecord, TheFileIsCreatedUnderUmask022AndTheUmaskIsRestored) {
  vd_test::TempDir dir;
  mode_t before = umask(077);
  FILE* fp = OpenCmFile(dir.path().c_str(), "w");
  mode_t after = currentUmask();
  // Restored ahead of the assertions, since a failing ASSERT leaves the test at once and later
  // tests would inherit 077.
  umask(before);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  EXPECT_EQ(after, 077u);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("Vandl_CM").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
