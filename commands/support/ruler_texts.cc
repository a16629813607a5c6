/*
 * Finds a run of dashes in the message catalogue by its number, with a run written here as the
 * default text for each number it knows.
 */
#include "commands/support/ruler_texts.h"

#include "vdapi/log/catalogue.h"

namespace vd {

const char* rulerDashes(int number, const char* fallback) {
  switch (number) {
    case 166: return catalogText(catd, 14, 166, "--------------------");
    case 167: return catalogText(catd, 14, 167, "------------------------");
    case 168: return catalogText(catd, 14, 168, "-----------");
    case 169: return catalogText(catd, 14, 169, "--");
    case 170: return catalogText(catd, 14, 170, "---");
    case 171: return catalogText(catd, 14, 171, "----");
    case 173: return catalogText(catd, 14, 173, "----------");
    case 174: return catalogText(catd, 14, 174, "--------");
    case 658: return catalogText(catd, 14, 658, "------------------");
    // 172 has no case of its own, so it gives the fallback like 165 or 175.
    default: return fallback;
  }
}

}  // namespace vd
