// Fake platform: definitions of every platform call, answered from
// fake::state(). Linked into the unit tests in place of the stand-ins.
#include "fake_platform.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "../../platform/glibutils/id_encoding.h"
#include "../common/remove_tree.h"
#include "platform/cert.h"
#include "platform/certmsg.h"
#include "platform/certutil.h"
#include "platform/glib_utils.h"

namespace fake {

// The object is built on first use and stays at one address, so a reference held across reset()
// remains usable.
State &state() {
  static State s;
  return s;
}

// Assigning over the object returns the counters, overrides and records to their defaults
// together. Text pointers handed out earlier through c_str() must not be used afterwards.
void reset() { state() = State(); }

}  // namespace fake

namespace {

fake::State &S() { return fake::state(); }

// Plain concatenation, so the separator has to come from the trailing slash of root_path:
// "/t/root/" and "s1" give "/t/root/s1". A null dir names the root itself.
std::string under_root(const char *dir) { return S().root_path + (dir ? dir : ""); }

// lstat does not follow links, so a symbolic link to a directory counts as no directory.
bool is_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


}  // namespace

// ---- libcertutil ---------------------------------------------------------

extern "C" {

int cert_util_lock(int *handle, const char *) {
  ++S().lock_calls;
  if (S().lock_result != 0) return S().lock_result;
  *handle = S().lock_handle;
  return 0;
}

int cert_util_unlock(int handle) {
  ++S().unlock_calls;
  S().unlocked_handles.push_back(handle);
  return 0;
}

const char *cert_util_get_cert_set_conf_full(void) { return S().cert_set_conf.c_str(); }
const char *cert_util_get_properties_conf_full(void) { return S().properties_conf.c_str(); }
const char *cert_util_type_cert(void) { return S().type_cert.c_str(); }
const char *cert_util_type_ca(void) { return S().type_ca.c_str(); }
const char *cert_util_type_trusted(void) { return S().type_trusted.c_str(); }

int cert_util_error_code(void) { return S().error_code; }

// Takes ownership of msg: the text is copied into the state and the original released with g_free,
// so it must be GLib-allocated or null.
void cert_util_error_code_msg(int code, char *msg) {
  ++S().error_records;
  S().error_code = code;
  S().error_msg = msg ? msg : "";
  g_free(msg);
}

// Null while the code is 0. Otherwise the text belongs to the state, and the pointer must not be
// kept past the next record, clear or reset.
const char *cert_util_error_msg(void) {
  return S().error_code ? S().error_msg.c_str() : nullptr;
}

void cert_util_error_clear(void) {
  S().error_code = 0;
  S().error_msg.clear();
}

// The elements are freed by hand, so the array must have no free function of its own, or its
// elements would be freed twice. The null result lets a caller clear its pointer in the same
// statement.
GPtrArray *cert_util_ptr_array_destroy(GPtrArray *array) {
  if (array == nullptr) return nullptr;
  for (guint i = 0; i < array->len; ++i) g_free(g_ptr_array_index(array, i));
  g_ptr_array_free(array, TRUE);
  return nullptr;
}

int cert_util_is_posix_portable_filename(const char *s) {
  if (s == nullptr || *s == '\0' || *s == '-') return 0;
  if (strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return 0;
  for (const char *p = s; *p; ++p)
    if (!g_ascii_isalnum(*p) && *p != '.' && *p != '_' && *p != '-') return 0;
  return 1;
}

const char *cert_util_get_cert_root_path(void) { return S().root_path.c_str(); }

int cert_util_target_dir_exists(const char *dir) {
  if (S().dir_exists_override >= 0) return S().dir_exists_override;
  return is_dir(under_root(dir)) ? 1 : 0;
}

// The outputs are written only on success. owner_override replaces just the uid: the directory
// must still exist, and the gid comes from the file system.
int cert_util_target_dir_get_owner(const char *dir, uid_t *uid, gid_t *gid) {
  if (S().get_owner_result != 0) return S().get_owner_result;
  struct stat st;
  if (lstat(under_root(dir).c_str(), &st) != 0) return -1;
  *uid = S().owner_override >= 0 ? static_cast<uid_t>(S().owner_override) : st.st_uid;
  *gid = st.st_gid;
  return 0;
}

int cert_util_add_target_dir(const char *dir, uid_t uid, int) {
  S().dirs_added.push_back(dir ? dir : "");
  if (S().add_dir_result != 0) return S().add_dir_result;
  std::string path = under_root(dir);
  if (g_mkdir_with_parents(path.c_str(), 0750) != 0) return -1;
  // A gid of -1 leaves the group unchanged. A failed chown is tolerated when uid is the process's
  // own; otherwise the result is -1, with the directory already created.
  if (chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0 && uid != getuid()) return -1;
  return 0;
}

int cert_util_rm_target_dir(const char *set_path) {
  S().dirs_removed.push_back(set_path ? set_path : "");
  rr_test::remove_tree(under_root(set_path));
  return 0;
}

int cert_util_set_mode_by_name(const char *path, mode_t mode) {
  S().mode_calls.push_back(path ? path : "");
  if (S().set_mode_result != 0) return S().set_mode_result;
  return chmod(path, mode) == 0 ? 0 : -1;
}

uid_t cert_util_uid_root(void) { return S().uid_root; }
uid_t cert_util_uid_wsd(void) { return S().uid_wsd; }
gid_t cert_util_gid_cert(void) { return S().gid_cert; }

// ---- libglib-utils -------------------------------------------------------

char *keyfile_encode(const char *text) {
  // Looking an id up in an empty set would still copy it into a string.
  if (text != nullptr && !S().encode_refuse.empty() && S().encode_refuse.count(text))
    return nullptr;
  return rr_platform::id_encode(text);
}

char *keyfile_decode(const char *text) { return rr_platform::id_decode(text); }

// ---- libcert -------------------------------------------------------------

int cert_enable(const char *id, const char *set_path) {
  // Returns before id and path are copied, so a long counting run does not grow |switched|.
  if (S().count_switches_only) {
    ++S().switch_count;
    return S().switch_result;
  }
  S().switched.push_back({id ? id : "", 1, set_path ? set_path : ""});
  return S().switch_result;
}

int cert_disable(const char *id, const char *set_path) {
  if (S().count_switches_only) {
    ++S().switch_count;
    return S().switch_result;
  }
  S().switched.push_back({id ? id : "", 0, set_path ? set_path : ""});
  return S().switch_result;
}

}  // extern "C"

// ---- libcertmsgC ---------------------------------------------------------

struct cert_prm {
  int value;
};

namespace {

// The public message first, then what the fake keeps of its own.
struct FakeMsg {
  // Must stay the first member: the calls below cast between cert_msg * and FakeMsg *, which needs
  // both to share one address.
  cert_msg pub;
  std::vector<fake::Op> ops;
  std::vector<cert_op *> op_table;  // NULL-terminated, for the public view
};

FakeMsg *new_msg() {
  auto *m = new FakeMsg();
  // The lone null makes pub.ops a valid empty list. Requests and replies are both counted as live,
  // so the count returns to 0 only when both kinds are destroyed.
  m->op_table.push_back(nullptr);
  m->pub.ops = m->op_table.data();
  ++S().live_messages;
  return m;
}

}  // namespace

extern "C" {

int cert_msg_init(cert_msg **msg, int kind) {
  ++S().msg_init_calls;
  S().msg_init_kinds.push_back(kind);
  *msg = &new_msg()->pub;
  return 0;
}

int cert_msg_add_op(cert_msg *msg, int id_param, const char *id, int flag_param,
                    int enable, int path_param, const char *set_path) {
  // The call number advances on a failure too: with add_op_fail_at = 2 the second call returns 1
  // and queues nothing, while the third succeeds again.
  int call = ++S().add_op_calls;
  if (S().add_op_fail_at != 0 && call == S().add_op_fail_at) return 1;
  auto *m = reinterpret_cast<FakeMsg *>(msg);
  m->ops.push_back({id ? id : "", enable, set_path ? set_path : ""});
  S().op_params.push_back({id_param, flag_param, path_param});
  return 0;
}

int cert_msg_no_ops(const cert_msg *msg) {
  return static_cast<int>(reinterpret_cast<const FakeMsg *>(msg)->ops.size());
}

static int fake_send(cert_msg **reply, cert_msg *request) {
  S().sent.push_back(reinterpret_cast<FakeMsg *>(request)->ops);
  // The request has just been recorded, so the size is the 1-based number of this send, counted
  // across both send functions. With faults_from_send = 2 and answer = 0, the first reply carries
  // 1 and the second 0.
  bool faulty = static_cast<int>(S().sent.size()) >= S().faults_from_send;
  if (faulty && S().send_result != 0) return S().send_result;
  FakeMsg *r = new_msg();
  if (!S().reply_without_op) {
    auto *op = new cert_op();
    // Two zeroed slots: the second stays null and ends the list, even when the first is filled.
    op->prms = new cert_prm *[2]();
    if (!S().reply_without_param) op->prms[0] = new cert_prm{faulty ? S().answer : 1};
    r->op_table.insert(r->op_table.begin(), op);
    // The insert may move the vector's storage, so the public pointer has to be taken again.
    // Inserting at the front keeps the null last.
    r->pub.ops = r->op_table.data();
  }
  *reply = &r->pub;
  return 0;
}

int cert_msg_send_req(cert_msg **reply, cert_msg *request) {
  ++S().send_calls;
  return fake_send(reply, request);
}

int cert_msg_send_req_mainloop(cert_msg **reply, cert_msg *request) {
  ++S().send_mainloop_calls;
  return fake_send(reply, request);
}

int cert_prm_get_int(const cert_prm *prm) { return prm ? prm->value : 0; }

void cert_msg_destroy(cert_msg *msg) {
  if (msg == nullptr) return;
  ++S().msg_destroy_calls;
  --S().live_messages;
  auto *m = reinterpret_cast<FakeMsg *>(msg);
  // A request holds just the null here, since cert_msg_add_op fills only ops; a reply holds what
  // fake_send allocated.
  for (cert_op *op : m->op_table) {
    if (op == nullptr) continue;
    for (cert_prm **p = op->prms; *p; ++p) delete *p;
    delete[] op->prms;
    delete op;
  }
  delete m;
}

}  // extern "C"
