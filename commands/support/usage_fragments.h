// The catalogued pieces the commands assemble their usage and long help
// from: one table of entries (set, number, default text) that any command
// names by id, so a piece several commands print is written once. A
// synopsis is a list of ids printed one catalogued call each, then a
// plain newline; a long help is a list of units, each printed and then
// followed by a blank line.
//
// A command's own help paragraphs are CatalogEntry values of its own,
// written with vd::catalogEntry so that the catalogue build collects them;
// they mix with the table's ids in a help unit.
//
// Adding a shared piece: a new Frag before kCount and its row at the same
// place in the table of usage_fragments.cc (a static_assert checks the
// order). A text may use no conversion other than "%1$s", the program
// name. Where two commands print different defaults under one set and
// number, both stay, and the pair is listed in vdapi/messages/omit.list
// with its reason, since the catalogue build refuses two texts for one
// pair.
//
// Single-threaded commands; everything prints through the default printer
// and this module keeps no state of its own.
#ifndef COMMANDS_SUPPORT_USAGE_FRAGMENTS_H
#define COMMANDS_SUPPORT_USAGE_FRAGMENTS_H

#include <initializer_list>
#include <vector>

namespace vd {

// One catalogued text. `text` is its default, a literal.
struct CatalogEntry {
  int set;
  int number;
  const char* text;
};

// The form the catalogue build collects (docs/catalogue.md): set, number
// and the default as literals.
constexpr CatalogEntry catalogEntry(int set, int number, const char* text) { return {set, number, text}; }

// The shared pieces. The names say what each prints (kDash* an option
// letter, kWord* an argument name, kHelp* a help paragraph).
enum class Frag {
  kUsage,  // "Usage: %1$s", the program name
  kOpenBracket,
  kCloseBracket,
  kOpenBrace,
  kCloseBrace,
  kBar,
  kPlus,
  kMinus,
  kDashQuestion,
  kDashCapH,
  kDashV,
  kDashQ,
  kDashB,
  kDashD,
  kDashE,
  kDashF,
  kDashG,
  kDashH,
  kDashI,
  kDashJ,
  kDashL,
  kDashN,
  kDashR,
  kDashS,
  kDashT,
  kDashU,
  kDashCapG,
  kDashCapR,
  kDashCapU,
  kWordBeginTime,
  kWordEndTime,
  kWordUser,
  kWordJobsteplist,
  kWordHostlist,
  kWordUserlist,
  kWordGrouplist,
  kWordGroup,
  kWordJobstep,
  kWordJobCommandFile,
  kWordAll,
  kWordYes,
  kWordNo,
  kWordReservation,
  kWordReservationId,
  kWordStartTime,
  kWordDuration,
  kWordNumberOfNodes,
  kWordReservationlist,
  kOptionsHeading,        // "Options:"
  kHelpQuestion,          // " -?  Provides a short usage message."
  kHelpCapH,              // " -H  Provides extended help information."
  kHelpVersionProduces,   // the -v paragraph of the reservation commands and vdqres
  kHelpQuiet,             // the -q paragraph
  kHelpReservationIdForm, // host, rid and r of "[host.]rid[.r]"
  kHelpJobStepForm,       // host, jobid and stepid of "[host.]jobid[.stepid]"
  kHelpStepIdRequired,    // "stepid is required."
  kHelpTimeoutNote,       // the reservation commands' closing note on time outs
  kDashCapC,
  kWordClusterName,
  kWordJobId,
  kWordJobstepTarget,     // " jobstep" of 1, 64: the one step vdmodify changes
  kDashQNoBlank,          // "-q" without its leading blank (vdrunscheduler)
  kHelpVersionOutputs,    // the -v paragraph of vdq and the job commands
  kCount,
};

// The table's entry of `id`.
const CatalogEntry& fragment(Frag id);

// A piece of a synopsis or help: a table entry or a command's own.
class Piece {
 public:
  Piece(Frag id) : entry_(&fragment(id)) {}                // NOLINT: implicit by design
  Piece(const CatalogEntry& entry) : entry_(&entry) {}     // NOLINT: implicit by design
  const CatalogEntry& entry() const { return *entry_; }

 private:
  const CatalogEntry* entry_;
};

// Prints one entry through the default printer (catalogued, no header),
// with `program` for its "%1$s" when it has one.
void printEntry(const CatalogEntry& entry, const char* program);

// The synopsis: each piece, then a plain newline.
void printSynopsis(const char* program, std::initializer_list<Piece> pieces);

// One unit of a long help: its pieces printed one after the other.
using HelpUnit = std::vector<Piece>;

// The long help after its synopsis: a plain newline, "Options:", a blank
// line, then each unit followed by a blank line ("\n\n").
void printOptionsHelp(const char* program, const std::vector<HelpUnit>& units);

}  // namespace vd

#endif
