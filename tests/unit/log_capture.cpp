/*
 * Takes the place of GLib's default log handler while an object lives and keeps the messages that
 * reach it in arrival order, for tests to query afterwards.
 */
#include "log_capture.h"

LogCapture::LogCapture() {
  previous_ = g_log_set_default_handler(&LogCapture::handler, this);
  (void)previous_data_;
}

LogCapture::~LogCapture() { g_log_set_default_handler(previous_, nullptr); }

void LogCapture::handler(const gchar *domain, GLogLevelFlags level,
                         const gchar *message, gpointer self) {
  LogEntry entry;
  entry.has_domain = domain != nullptr;
  entry.domain = domain ? domain : "";
  // Drops the fatal and recursion bits, so a warning that GLib marks fatal still compares equal to
  // G_LOG_LEVEL_WARNING.
  entry.level = static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK);
  entry.message = message ? message : "";
  static_cast<LogCapture *>(self)->entries_.push_back(entry);
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto &e : entries_) out.push_back(e.message);
  return out;
}

bool LogCapture::all_plain_warnings() const {
  for (const auto &e : entries_)
    if (e.has_domain || e.level != G_LOG_LEVEL_WARNING) return false;
  return true;
}
