// What a test looks at on a file it did not follow: kind, owner and mode, and
// handing a scratch tree to another owner.
#ifndef RIRAREDARI_TESTS_COMMON_FILE_STAT_H
#define RIRAREDARI_TESTS_COMMON_FILE_STAT_H

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace rr_test {

// The entry itself, never what a link points to; exists is false (and the
// rest zero) when there is nothing at the path.
struct Stat {
  bool exists = false;
  bool is_dir = false;
  bool is_link = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits only
};

inline Stat lstat_of(const std::string &path) {
  struct stat st;
  Stat out;
  if (lstat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_link = S_ISLNK(st.st_mode);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.mode = st.st_mode & 07777;
  return out;
}

// Gives |path| and everything below it to uid:gid; links are changed
// themselves, never followed.
inline void chown_tree(const std::string &path, uid_t uid, gid_t gid) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  if (!lstat_of(path).is_dir) return;
  GDir *d = g_dir_open(path.c_str(), 0, nullptr);
  ASSERT_NE(d, nullptr);
  while (const char *entry = g_dir_read_name(d)) chown_tree(path + "/" + entry, uid, gid);
  g_dir_close(d);
}

}  // namespace rr_test

#endif
