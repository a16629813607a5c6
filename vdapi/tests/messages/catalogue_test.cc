#include "vdapi/log/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "vdapi/log/dprintf.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

using vd_test::CaptureFile;

// Prints message (90, n) through a printer with or without `catalogue`.
std::string print90(const char* catalogue, int n, int value) {
  CaptureFile out;
  Printer p(new PrinterToFile(out.fp(), "out", 1), D_ALWAYS);
  if (catalogue) p.catalog(catalogue, "test", 0);
  Printer::setDefPrinter(&p);
  switch (n) {
    case 1: dprintfx(0x83, 90, 1, "default %1$s\n", "text"); break;
    case 2: dprintfx(0x83, 90, 2, "%1$d items\n", value); break;
    case 3: dprintfx(0x83, 90, 3, "only the default %1$d\n", value); break;
  }
  Printer::setDefPrinter(nullptr);
  return out.text();
}

TEST(Catalogue, TextFromTheCatalogueElseTheDefault) {
  struct Case {
    const char* catalogue;
    int number;
    const char* printed;
  };
  const Case kCases[] = {
      {VD_TEST_CATALOG, 1, "catalogue text\n"},
      {nullptr, 1, "default text\n"},                     // no catalogue
      {"/nonexistent/test.cat", 1, "default text\n"},     // catalogue not found
      {VD_TEST_CATALOG, 3, "only the default 5\n"},       // message not in it
      // The catalogue reads a string where the program passes an int: its
      // text is not used, so nothing reads an int as a pointer.
      {VD_TEST_CATALOG, 2, "5 items\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.catalogue ? c.catalogue : "none") + " " + std::to_string(c.number));
    EXPECT_EQ(print90(c.catalogue, c.number, 5), c.printed);
  }
}

TEST(Catalogue, FoundThroughNlspathAndNoCatalogueIsNoError) {
  std::string dir = VD_TEST_CATALOG;
  dir.resize(dir.rfind('/'));
  setenv("NLSPATH", (dir + "/%N").c_str(), 1);
  Printer p(nullptr, 0);
  EXPECT_EQ(p.catalog("test.cat", "test", 0), 0);
  EXPECT_STREQ(vd::catalogText(p.catalogHandle(), 90, 1, "x %1$s"), "catalogue %1$s\n");
  unsetenv("NLSPATH");
  EXPECT_EQ(p.catalog("no-such-catalogue.cat", "test", 0), -1);
  EXPECT_EQ(p.catalogHandle(), VD_NO_CATALOG);
  EXPECT_STREQ(vd::catalogText(p.catalogHandle(), 90, 1, "x %1$s"), "x %1$s");
}

// A search that found nothing is not made again for a while, but only for
// the same name and NLSPATH: a path that now leads to the catalogue finds
// it at once.
TEST(Catalogue, AMissIsKeptOnlyForTheSameNameAndPath) {
  std::string dir = VD_TEST_CATALOG;
  dir.resize(dir.rfind('/'));
  unsetenv("NLSPATH");
  Printer p(nullptr, 0);
  EXPECT_EQ(p.catalog("test.cat", "test", 0), -1);
  EXPECT_EQ(p.catalog("test.cat", "test", 0), -1);
  setenv("NLSPATH", (dir + "/%N").c_str(), 1);
  EXPECT_EQ(p.catalog("test.cat", "test", 0), 0);
  EXPECT_STREQ(vd::catalogText(p.catalogHandle(), 90, 1, "x %1$s"), "catalogue %1$s\n");
  unsetenv("NLSPATH");
}

// The messages of the gencat input, unescaped: (set, number, text).
std::vector<std::tuple<int, int, std::string>> readMessageFile(const char* path) {
  std::vector<std::tuple<int, int, std::string>> out;
  std::ifstream in(path);
  std::string line;
  int set = 0;
  while (std::getline(in, line)) {
    if (line.rfind("$set ", 0) == 0) set = atoi(line.c_str() + 5);
    if (line.empty() || line[0] == '$') continue;
    size_t q = line.find('"');
    std::string text;
    for (size_t i = q + 1; i + 1 < line.size(); ++i) {
      if (line[i] != '\\') {
        text += line[i];
        continue;
      }
      char c = line[++i];
      if (c == 'n') text += '\n';
      else if (c == 't') text += '\t';
      else if (c >= '0' && c <= '7') {
        text += static_cast<char>(std::stoi(line.substr(i, 3), nullptr, 8));
        i += 2;
      } else text += c;
    }
    out.emplace_back(set, atoi(line.c_str()), text);
  }
  return out;
}

// The built vandl.cat holds every collected default, byte for byte, as a
// plain catopen/catgets reader (vdextMPD) sees it; so printing with it and
// without it gives the same bytes.
TEST(Catalogue, BuiltCatalogueEqualsTheDefaults) {
  auto messages = readMessageFile(VD_MESSAGE_FILE);
  ASSERT_FALSE(messages.empty());
  nl_catd cat = catopen(VD_REAL_CATALOG, NL_CAT_LOCALE);
  ASSERT_NE(cat, VD_NO_CATALOG);
  bool saw_version = false;
  for (const auto& [set, number, text] : messages) {
    SCOPED_TRACE(std::to_string(set) + ", " + std::to_string(number));
    EXPECT_EQ(std::string(catgets(cat, set, number, "<missing>")), text);
    EXPECT_EQ(std::string(vd::catalogText(cat, set, number, text.c_str())), text);
    saw_version |= set == 1 && number == 1;
  }
  EXPECT_TRUE(saw_version);
  EXPECT_STREQ(catgets(cat, 1, 1, ""), "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n");
  catclose(cat);
}

}  // namespace
