#include "vdapi/model/route_word.h"

#include <gtest/gtest.h>

namespace {

// Every fixed word of the protocol is the formula of its kinds and code.
TEST(RouteWord, FixedWords) {
  struct Row {
    unsigned word;
    int writer, dest, code;
  };
  const Row rows[] = {
      {0x2100001F, 2, 1, 31},  {0x22000092, 2, 2, 146}, {0x23000007, 2, 3, 7},   {0x23000013, 2, 3, 19},
      {0x23000019, 2, 3, 25},  {0x2300005D, 2, 3, 93},  {0x24000003, 2, 4, 3},   {0x24000023, 2, 4, 35},
      {0x24000035, 2, 4, 53},  {0x24000037, 2, 4, 55},  {0x24000038, 2, 4, 56},  {0x24000040, 2, 4, 64},
      {0x24000059, 2, 4, 89},  {0x2400005E, 2, 4, 94},  {0x2400005F, 2, 4, 95},  {0x24000060, 2, 4, 96},
      {0x25000051, 2, 5, 81},  {0x25000058, 2, 5, 88},  {0x26000000, 2, 6, 0},   {0x27000000, 2, 7, 0},
      {0x2800001D, 2, 8, 29},  {0x2800005D, 2, 8, 93},  {0x32000003, 3, 2, 3},   {0x45000058, 4, 5, 88},
      {0x45000080, 4, 5, 128}, {0x5100001F, 5, 1, 31},  {0x5400003F, 5, 4, 63},  {0x54000058, 5, 4, 88},
      {0x8200008C, 8, 2, 140},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    int w = vd::routeWord(r.writer, r.dest, r.code);
    EXPECT_EQ(static_cast<unsigned>(w), r.word);
    EXPECT_EQ(vd::writerKind(w), r.writer);
    EXPECT_EQ(vd::destKind(w), r.dest);
    EXPECT_EQ(vd::routeCode(w), r.code);
  }
  EXPECT_EQ(vd::kRouteJobQueue, 0x26000000);
  EXPECT_EQ(static_cast<unsigned>(vd::kRouteProxyJob), 0x8200008Cu);
}

TEST(RouteWord, OutOfRangeKindsAndCodesAreCut) {
  EXPECT_EQ(vd::routeWord(2, 3, 7), 0x23000007);
  EXPECT_EQ(vd::routeWord(2, 0x13, 7), 0x23000007);          // only the low four bits of the kind
  EXPECT_EQ(vd::routeWord(2, 4, 0x1000003), 0x24000003);     // only the low 24 bits of the code
  EXPECT_EQ(vd::routeWord(2, 0, 66), 0x20000042);            // to a master: no destination kind
}

}  // namespace
