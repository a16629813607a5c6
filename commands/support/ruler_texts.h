// The rulers of the listings: runs of dashes under column headings, each a
// catalogued text of set 14, shared by vdq's custom listings and vdqres.
#ifndef COMMANDS_SUPPORT_RULER_TEXTS_H
#define COMMANDS_SUPPORT_RULER_TEXTS_H

namespace vd {

// The ruler of set 14 number `number` through the catalogue `catd`
// (166-171, 173, 174, 658); `fallback` for any other number. The text
// lives as long as the catalogue or the fallback.
const char* rulerDashes(int number, const char* fallback);

}  // namespace vd

#endif
