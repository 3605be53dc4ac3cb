// Shared set-up of the fuzz targets: a quiet GLib log that still turns a
// GLib critical (a broken precondition inside GLib) into a crash, and one
// scratch directory per process, removed at exit.
#ifndef RIRAREDARI_TESTS_FUZZ_FUZZ_COMMON_H
#define RIRAREDARI_TESTS_FUZZ_FUZZ_COMMON_H

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rr_fuzz {

inline void quiet_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    std::fprintf(stderr, "GLib %s%s%s\n", domain ? domain : "", domain ? ": " : "",
                 message);
    std::abort();
  }
}

inline void install_quiet_log() {
  g_log_set_default_handler(quiet_log, nullptr);
  g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                        G_LOG_FLAG_RECURSION),
                    quiet_log, nullptr);
}

inline void remove_tree(const std::string &path) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK) ||
      !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    g_unlink(path.c_str());
    return;
  }
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(dir)) remove_tree(path + "/" + name);
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}

inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    // Memory-backed when the machine has it: every round rewrites both
    // files, and a commit flushes the configuration to disk.
    std::string tmpl = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR)
                           ? "/dev/shm/rr-fuzz-XXXXXX"
                           : std::string(g_get_tmp_dir()) + "/rr-fuzz-XXXXXX";
    if (g_mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::string d = tmpl;
    g_mkdir_with_parents((d + "/root").c_str(), 0755);
    return d;
  }();
  return dir;
}

inline void cleanup_scratch_dir() { remove_tree(scratch_dir()); }

}  // namespace rr_fuzz

#endif
