// The custom (-f) table of chosen categories and the raw (-r) lines of
// "!"-separated values.
#ifndef COMMANDS_VDQ_CUSTOM_LISTING_H
#define COMMANDS_VDQ_CUSTOM_LISTING_H

struct VDQ_STEP;

// kind 1: the header line, 2: the dash line, any other: the row of `step`.
void Display_F_Format(int kind, VDQ_STEP* step, const int* formats, int format_count);
// The raw line of `step`.
void Display_R_Format(VDQ_STEP* step, const int* formats, int format_count);

#endif
