// The two grades of failure reporting. Both log at warning level with no log
// domain; the text of every message begins with an empty prefix.
#ifndef RIRAREDARI_COMMON_REPORT_H
#define RIRAREDARI_COMMON_REPORT_H

#include <glib.h>

namespace rr {

// Error codes recorded with a reported failure.
enum : int {
  kCodeFailure = 1,     // general failure
  kCodeArgument = 13,   // missing or invalid argument, or missing set
  kCodeNameExists = 14, // set name already exists
};

// Logs a condition without recording it. |format| is the message without
// the leading "%s" of the prefix, e.g. warn("Failed to add %s", id) logs
// "%sFailed to add %s" with the empty prefix.
void warn(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Reports a failure: logs "%s%s" with the empty prefix and the message, then
// records the message with |code|, unless an error is already recorded, in
// which case the earlier one stays.
void report(int code, const char *format, ...) G_GNUC_PRINTF(2, 3);

}  // namespace rr

#endif
