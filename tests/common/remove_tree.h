// Removal of a scratch tree that tests, fuzzers and benchmarks made.
#ifndef RIRAREDARI_TESTS_COMMON_REMOVE_TREE_H
#define RIRAREDARI_TESTS_COMMON_REMOVE_TREE_H

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <string>

namespace rr_test {

// Removes |path| and everything below it. Links are removed, never followed,
// and directories a test left without rights are opened up first.
inline void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    g_chmod(path.c_str(), 0700);
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const char *name = g_dir_read_name(dir)) remove_tree(path + "/" + name);
      g_dir_close(dir);
    }
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

}  // namespace rr_test

#endif
