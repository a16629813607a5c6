// The dates of the accounting summary's -s and -e ranges. A date is
// "MM/DD/YYYY", "MM/DD/YY" (00-68 are 20YY, 69-99 19YY) or a string of
// digits, the seconds since 1970. Any thread.
#ifndef VDAPI_HISTORY_SUMMARY_DATES_H
#define VDAPI_HISTORY_SUMMARY_DATES_H

#include <ctime>

#include "vdapi/base/vd_string.h"

// Reads the date `text` into `*result`, a work text that time_cvt turns
// into a time. `time_of_day` is the 12-digit work text the caller set up
// ("000000000000" for the start of a range, "000000235959" for its end):
// its last six digits (HHMMSS) are the time of day the date stands for.
// The work text becomes "YYYYMMDDHHMMSS", or "@" and the seconds for a
// date given as seconds. 0 on success; -1 for a text that is no date of
// these forms (nothing printed: the caller shows its usage). `keyword` and
// `program` name the value in messages.
int get_start_date(const char* text, const char* time_of_day, const char* keyword, string* result,
                   const char* program);

// The time (local time zone) of a work text of get_start_date; -1 when it
// names no real date or time (month 13, 02/30, 24:00:00 ...).
time_t time_cvt(const string& result, const char* keyword, const char* program);

#endif
