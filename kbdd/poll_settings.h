// The keyboard daemon's two polling values. Each must be a whole decimal
// word of 1 or more ("5s", "0" and "-3" are refused): a period of 0 would
// stop the timer and 0 polls per update would try the X set-up only once.
#ifndef KBDD_POLL_SETTINGS_H
#define KBDD_POLL_SETTINGS_H

namespace kbdd {

// True with *out set when `text` is a decimal integer (an optional sign,
// digits, blanks around) that fits an int; false leaves *out alone.
bool parseWholeNumber(const char* text, int* out);

// POLLING_FREQUENCY in seconds: 1 to 2147483, so that its milliseconds fit
// an int. False for anything else.
bool parsePollingFrequency(const char* text, int* seconds);

// POLLS_PER_UPDATE: 1 or more. False for anything else.
bool parsePollsPerUpdate(const char* text, int* polls);

}  // namespace kbdd

#endif
