#include "common/report.h"

#include <cstdarg>

#include "common/glib_ptr.h"
#include "platform/certutil.h"

namespace rr {

namespace {

constexpr const char kPrefix[] = "";

}  // namespace

void warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  CharPtr message(g_strdup_vprintf(format, args));
  va_end(args);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s%s", kPrefix, message.get());
}

void report(int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  CharPtr message(g_strdup_vprintf(format, args));
  va_end(args);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "%s%s", kPrefix, message.get());
  // The first error of the process stays the recorded one.
  if (cert_util_error_code() == 0)
    cert_util_error_code_msg(code, message.release());
}

}  // namespace rr
