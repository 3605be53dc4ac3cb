#include "common/report.h"

#include <cstdarg>

#include "common/glib_ptr.h"
#include "platform/certutil.h"

namespace rr {

namespace {

constexpr const char kPrefix[] = "";

// Formats the message and logs it as a warning after the empty prefix.
G_GNUC_PRINTF(1, 0) CharPtr log_message(const char *format, va_list args) {
  CharPtr message(g_strdup_vprintf(format, args));
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s%s", kPrefix, message.get());
  return message;
}

}  // namespace

void warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_message(format, args);
  va_end(args);
}

void report(int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  CharPtr message = log_message(format, args);
  va_end(args);
  // The first error of the process stays the recorded one.
  if (cert_util_error_code() == 0)
    cert_util_error_code_msg(code, message.release());
}

}  // namespace rr
