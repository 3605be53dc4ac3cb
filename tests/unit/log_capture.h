// Captures the GLib log for the length of a scope, so that a test can check
// each message's text, its level and that it carries no log domain.
#ifndef RIRAREDARI_TESTS_LOG_CAPTURE_H
#define RIRAREDARI_TESTS_LOG_CAPTURE_H

#include <glib.h>

#include <string>
#include <vector>

struct LogEntry {
  bool has_domain = false;
  std::string domain;
  GLogLevelFlags level = G_LOG_LEVEL_WARNING;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogEntry> &entries() const { return entries_; }
  // The texts, in order.
  std::vector<std::string> messages() const;
  // True when every entry is a warning without a log domain.
  bool all_plain_warnings() const;
  void clear() { entries_.clear(); }

 private:
  static void handler(const gchar *domain, GLogLevelFlags level,
                      const gchar *message, gpointer self);
  std::vector<LogEntry> entries_;
  GLogFunc previous_ = nullptr;
  gpointer previous_data_ = nullptr;
};

#endif
