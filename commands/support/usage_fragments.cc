/*
 * Keeps the shared usage and help texts in one constant table and prints them piece by piece. A
 * Frag serves as the row number of its text, and a check at compile time ties the table to the
 * enumeration so that the lookup needs no search. printSynopsis and printOptionsHelp hand the
 * entry of each piece to printEntry, which prints it under its catalogue set and number, and they
 * add the line breaks between the parts as plain output. The order of the pieces given by the
 * command is therefore the order on the screen.
 */
#include "commands/support/usage_fragments.h"

#include "vdapi/log/dprintf.h"

namespace vd {

namespace {

// For the line breaks, which have no set and number and so do not go through the catalogue.
constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// The lookup goes by position and does not read the id; rowsInOrder needs it to compare each row
// with its place.
struct Row {
  Frag id;
  CatalogEntry entry;
};

// In the order of Frag (checked below).
constexpr Row kRows[] = {
    {Frag::kUsage, catalogEntry(1, 39, "Usage: %1$s")},
    {Frag::kOpenBracket, catalogEntry(1, 40, " [")},
    {Frag::kCloseBracket, catalogEntry(1, 41, " ]")},
    {Frag::kOpenBrace, catalogEntry(1, 42, " {")},
    {Frag::kCloseBrace, catalogEntry(1, 43, " }")},
    {Frag::kBar, catalogEntry(1, 45, " |")},
    {Frag::kPlus, catalogEntry(1, 103, " +")},
    {Frag::kMinus, catalogEntry(1, 104, " -")},
    {Frag::kDashQuestion, catalogEntry(1, 46, " -?")},
    {Frag::kDashCapH, catalogEntry(1, 44, " -H")},
    {Frag::kDashV, catalogEntry(1, 47, " -v")},
    {Frag::kDashQ, catalogEntry(1, 62, " -q")},
    {Frag::kDashB, catalogEntry(1, 73, " -b")},
    {Frag::kDashD, catalogEntry(1, 74, " -d")},
    {Frag::kDashE, catalogEntry(1, 75, " -e")},
    {Frag::kDashF, catalogEntry(1, 76, " -f")},
    {Frag::kDashG, catalogEntry(1, 77, " -g")},
    {Frag::kDashH, catalogEntry(1, 78, " -h")},
    {Frag::kDashI, catalogEntry(1, 79, " -i")},
    {Frag::kDashJ, catalogEntry(1, 80, " -j")},
    {Frag::kDashL, catalogEntry(1, 51, " -l")},
    {Frag::kDashN, catalogEntry(1, 81, " -n")},
    {Frag::kDashR, catalogEntry(1, 83, " -r")},
    {Frag::kDashS, catalogEntry(1, 49, " -s")},
    {Frag::kDashT, catalogEntry(1, 84, " -t")},
    {Frag::kDashU, catalogEntry(1, 85, " -u")},
    {Frag::kDashCapG, catalogEntry(1, 86, " -G")},
    {Frag::kDashCapR, catalogEntry(1, 87, " -R")},
    {Frag::kDashCapU, catalogEntry(1, 88, " -U")},
    {Frag::kWordBeginTime, catalogEntry(1, 89, " begin_time")},
    {Frag::kWordEndTime, catalogEntry(1, 90, " end_time")},
    {Frag::kWordUser, catalogEntry(1, 91, " user")},
    {Frag::kWordJobsteplist, catalogEntry(1, 92, " jobsteplist")},
    {Frag::kWordHostlist, catalogEntry(1, 93, " hostlist")},
    {Frag::kWordUserlist, catalogEntry(1, 94, " userlist")},
    {Frag::kWordGrouplist, catalogEntry(1, 95, " grouplist")},
    {Frag::kWordGroup, catalogEntry(1, 96, " group")},
    {Frag::kWordJobstep, catalogEntry(1, 97, " jobstep")},
    {Frag::kWordJobCommandFile, catalogEntry(1, 98, " job_command_file")},
    {Frag::kWordAll, catalogEntry(1, 99, " all")},
    {Frag::kWordYes, catalogEntry(1, 100, " yes")},
    {Frag::kWordNo, catalogEntry(1, 101, " no")},
    {Frag::kWordReservation, catalogEntry(1, 105, " reservation")},
    {Frag::kWordReservationId, catalogEntry(42, 1, " reservation_id")},
    {Frag::kWordStartTime, catalogEntry(42, 2, " start_time")},
    {Frag::kWordDuration, catalogEntry(42, 3, " duration")},
    {Frag::kWordNumberOfNodes, catalogEntry(42, 4, " number_of_nodes")},
    {Frag::kWordReservationlist, catalogEntry(42, 5, " reservationlist")},
    {Frag::kOptionsHeading, catalogEntry(1, 58, "Options:")},
    {Frag::kHelpQuestion, catalogEntry(1, 60, " -?  Provides a short usage message.")},
    {Frag::kHelpCapH, catalogEntry(1, 59, " -H  Provides extended help information.")},
    // 1, 106 has another text in vdq (vdapi/messages/omit.list).
    {Frag::kHelpVersionProduces,
     catalogEntry(1, 106,
                  " -v  Produces the name of the command, release number, service level,\n"
                  "     service level date, and lowest level of the operating system to\n"
                  "     run this release.")},
    {Frag::kHelpQuiet, catalogEntry(1, 63, " -q  Specifies quiet mode: print no messages other than error messages.")},
    {Frag::kHelpReservationIdForm,
     catalogEntry(42, 6,
                  "     host - Is the name of the schedd machine to which the reservation\n"
                  "            was submitted. The default is the local machine.\n"
                  "     rid  - Is the ID assigned to the reservation when it was created.\n"
                  "            A reservation ID is required.\n"
                  "     r    - Indicates that this is a reservation ID. Optional.")},
    {Frag::kHelpJobStepForm,
     catalogEntry(42, 7,
                  "     host   - Is the name of the schedd machine to which the job\n"
                  "              was submitted. The default is the local machine.\n"
                  "     jobid  - Is the ID assigned to the job when it was submitted.\n"
                  "              A job ID is required.\n"
                  "     stepid - Is the ID assigned to the job step when it was\n"
                  "              submitted.")},
    {Frag::kHelpStepIdRequired, catalogEntry(42, 8, "              stepid is required.")},
    {Frag::kHelpTimeoutNote,
     catalogEntry(44, 13,
                  "Note that it is possible for a time out to occur while this command is waiting for a response "
                  "from the Vandrel central manager. Even if a time out occurs or the command process is killed, the "
                  "command may still succeed. To determine if the request has been granted, issue the vdqres "
                  "command.\n")},
    {Frag::kDashCapC, catalogEntry(1, 113, " -C")},
    {Frag::kWordClusterName, catalogEntry(1, 115, " cluster_name")},
    {Frag::kWordJobId, catalogEntry(1, 114, " job_id")},
    {Frag::kWordJobstepTarget, catalogEntry(1, 64, " jobstep")},
    // 1, 62 has two texts, with and without the blank (omit.list).
    {Frag::kDashQNoBlank, catalogEntry(1, 62, "-q")},
    {Frag::kHelpVersionOutputs,
     catalogEntry(1, 106,
                  " -v  Outputs the name of the command, release number, service level,\n"
                  "     service level date, and operating system used to build the command.")},
};

// Two swapped rows, or one left out in the middle, give a row whose id differs from its index. A
// row missing at the end passes the loop, which sees only the rows that exist, and is caught by
// the count. That count works because kCount stands last in the enumeration and so equals the
// number of pieces before it.
constexpr bool rowsInOrder() {
  for (int i = 0; i < static_cast<int>(sizeof kRows / sizeof kRows[0]); ++i)
    if (static_cast<int>(kRows[i].id) != i) return false;
  return sizeof kRows / sizeof kRows[0] == static_cast<size_t>(Frag::kCount);
}
// Without this a misplaced row would compile and print the text of another piece.
static_assert(rowsInOrder(), "kRows must hold every Frag, in the enumeration's order");

}  // namespace

// The index is not checked: kCount is no piece and must not be passed, as it lies one past the
// last row. The table lasts for the whole run, which lets a Piece keep a pointer to the entry
// instead of a copy.
const CatalogEntry& fragment(Frag id) { return kRows[static_cast<int>(id)].entry; }

// The program name is passed with every entry, though kUsage is the only text of the table that
// has a "%1$s". The text is used as a format, so a percent sign meant to be printed cannot stand
// in it alone.
void printEntry(const CatalogEntry& entry, const char* program) {
  // The default is a literal of a table: the catalogue build checks it as
  // a format, and a catalogue text is used only when it reads the same
  // arguments, so the one argument given is always read soundly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  dprintfx(0x83, entry.set, entry.number, entry.text, program);
#pragma GCC diagnostic pop
}

// No separator is printed between pieces, since nearly all of them bring their own leading blank:
// kUsage, kOpenBracket, kDashQ and kCloseBracket for vdrmres give "Usage: vdrmres [ -q ]". An
// empty list prints just the newline.
void printSynopsis(const char* program, std::initializer_list<Piece> pieces) {
  for (const Piece& p : pieces) printEntry(p.entry(), program);
  dprintfx(kPlain, "\n");
}

// The units hold pointers to their entries, so an entry of the command's own has to exist until
// this returns.
void printOptionsHelp(const char* program, const std::vector<HelpUnit>& units) {
  // The synopsis has already ended its line, so this newline shows as a blank line before the
  // heading.
  dprintfx(kPlain, "\n");
  printEntry(fragment(Frag::kOptionsHeading), program);
  dprintfx(kPlain, "\n\n");
  for (const HelpUnit& unit : units) {
    // Pieces of one unit run on without a line break, so a piece that should start a new line
    // needs the break in one of the texts.
    for (const Piece& p : unit) printEntry(p.entry(), program);
    // The first newline ends the last line of the unit and the second makes the blank line. A text
    // with its own final newline, such as kHelpTimeoutNote, is followed by two blank lines when it
    // closes a unit.
    dprintfx(kPlain, "\n\n");
  }
}

}  // namespace vd
