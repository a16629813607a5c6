// The active central manager record, Vandl_CM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vdapi/config/cm_record.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Checks how the record holding the central manager's name is written, read and removed, and how
// config chooses the active central manager from it. The tests work in the fixture's private
// directory, which starts empty, so having no record is the first state. record() reads the file's
// raw bytes without going through read_cm_rec, so an added newline or a trimmed character would
// show.
class CmRecordTest : public vd_test::ConfigDir {
 protected:
  std::string record() const {
    std::ifstream in(dir_ + "/Vandl_CM", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(CmRecordTest, WritesTheBareNameAndReadsItBack) {
  ASSERT_EQ(write_cm_rec(dir_.c_str(), "cm1.test.example"), 0);
  EXPECT_EQ(record(), "cm1.test.example");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/Vandl_CM").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, and keeps the permissions with
  // the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(write_cm_rec(dir_.c_str(), "cm2"), 0);  // replaces, no temporary left
  char* got = read_cm_rec(dir_.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "cm2");
  // The caller owns the returned buffer and releases it with free, not delete.
  free(got);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(remove_cm_rec(dir_.c_str()), 0);
  EXPECT_EQ(read_cm_rec(dir_.c_str()), nullptr);
  EXPECT_EQ(remove_cm_rec(dir_.c_str()), 0);  // none is fine
}

TEST_F(CmRecordTest, ReadsAtMost256BytesAsTheyAre) {
  std::string big(300, 'x');
  // The record is 5 + 300 = 305 bytes, so the read drops the last 49; the leading space and the
  // newline come back untrimmed.
  write("Vandl_CM", " cm3\n" + big);
  char* got = read_cm_rec(dir_.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), (" cm3\n" + big).substr(0, 256));
  free(got);
  EXPECT_EQ(read_cm_rec(nullptr), nullptr);
}

TEST_F(CmRecordTest, RefusesNamesThatAreNoHostNames) {
  const char* kBad[] = {"", "a/b", "cm\n", "a b", nullptr};
  for (const char* name : kBad) {
    SCOPED_TRACE(name ? name : "(null)");
    // Cleared on each pass, so that an EINVAL left by the name before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(write_cm_rec(dir_.c_str(), name), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(write_cm_rec(nullptr, "cm"), -1);
  EXPECT_EQ(write_cm_rec((dir_ + "/no/such/dir").c_str(), "cm"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The central manager the programs take at start: the record's first word
// when the record names one, else the first name of the list.
TEST_F(CmRecordTest, TheActiveCentralManagerIsTheRecordsElseTheListsFirst) {
  struct Case {
    const char* record;  // null: no record
    const char* list;
    const char* want;
  };
  const Case kCases[] = {
      {nullptr, "node2 node1", "node2"},
      {nullptr, " node2,node1", "node2"},
      {nullptr, "", ""},
      {"node1", "node2 node1", "node1"},
      {" node1\n", "node2", "node1"},
      {"node1 left over", "node2", "node1"},
      {"\n", "node2 node1", "node2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.record ? c.record : "(none)") + " / " + c.list);
    // The record is looked for in the LOG directory. Each case starts with a new one, since a
    // record left by the case before would win over the list.
    std::string log = dir_ + "/log";
    std::filesystem::remove_all(log);
    ASSERT_TRUE(std::filesystem::create_directory(log));
    if (c.record) std::ofstream(log + "/Vandl_CM") << c.record;
    ASSERT_EQ(config(configFor("", std::string("CENTRAL_MANAGER_LIST = ") + c.list + "\nLOG = " + log + "\n").c_str(),
                     0),
              0);
    EXPECT_STREQ(vd::activeCentralManager().c_str(), c.want);
    vd::clearConfig();
  }
}

}  // namespace
