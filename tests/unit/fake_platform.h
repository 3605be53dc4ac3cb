// A fake device platform for unit tests: every platform call the library
// makes is answered from fake::state(), recorded there, and can be made to
// fail. Files are real: the configuration paths and the certificate root
// point into a scratch directory that each test fixture creates.
#ifndef RIRAREDARI_TESTS_FAKE_PLATFORM_H
#define RIRAREDARI_TESTS_FAKE_PLATFORM_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace fake {

// One switch operation: queued in a request (client mode) or applied with
// cert_enable / cert_disable (server mode).
struct Op {
  std::string id;
  int enable = 0;
  std::string path;
  bool operator==(const Op &o) const {
    return id == o.id && enable == o.enable && path == o.path;
  }
};

struct State {
  // ---- locations (set by the fixture) ----
  std::string cert_set_conf;    // full path of the cert-set configuration
  std::string properties_conf;  // full path of the properties configuration
  std::string root_path;        // certificate root, ends with "/"

  // ---- type names ----
  std::string type_cert = "cert";
  std::string type_ca = "ca";
  std::string type_trusted = "trusted";

  // ---- lock ----
  int lock_result = 0;          // non-zero: cert_util_lock refuses
  int lock_handle = 3;          // handle stored on success
  int lock_calls = 0;
  int unlock_calls = 0;
  std::vector<int> unlocked_handles;

  // ---- error recording (behaves like the real library) ----
  int error_code = 0;
  std::string error_msg;
  int error_records = 0;        // calls of cert_util_error_code_msg

  // ---- id encoding: the real encoding, plus refusals ----
  std::set<std::string> encode_refuse;  // ids that keyfile_encode refuses

  // ---- directories ----
  // -1: answer from the real file system below root_path; else this value.
  int dir_exists_override = -1;
  int get_owner_result = 0;     // non-zero: cert_util_target_dir_get_owner fails
  int owner_override = -1;      // >= 0: report this uid as the owner
  int add_dir_result = 0;       // non-zero: cert_util_add_target_dir fails
  std::vector<std::string> dirs_added;     // relative paths
  std::vector<std::string> dirs_removed;   // relative paths
  int set_mode_result = 0;      // non-zero: cert_util_set_mode_by_name fails
  std::vector<std::string> mode_calls;     // paths given to the mode call

  // ---- system ids ----
  uid_t uid_root = 0;
  uid_t uid_wsd = 0;
  gid_t gid_cert = 0;

  // ---- certificate library (server mode) ----
  std::vector<Op> switched;     // cert_enable / cert_disable, in call order
  int switch_result = 0;        // their result
  // Benchmarks: only count the switches (in switch_count) instead of
  // recording them in |switched|, so long passes measure the library.
  bool count_switches_only = false;
  long switch_count = 0;

  // ---- certificate message library (client mode) ----
  int add_op_fail_at = 0;       // 1-based call of cert_msg_add_op that fails; 0 never
  int add_op_calls = 0;
  int send_result = 0;          // non-zero: the send fails
  int answer = 1;               // first parameter of the reply
  // send_result and answer take effect from this 1-based send on; the sends
  // before it succeed with answer 1.
  int faults_from_send = 1;
  bool reply_without_op = false;     // reply holds no operation
  bool reply_without_param = false;  // reply's operation holds no parameter
  int msg_init_calls = 0;
  std::vector<int> msg_init_kinds;
  int msg_destroy_calls = 0;    // with a non-NULL message
  int live_messages = 0;        // created and not yet destroyed
  int send_calls = 0;
  int send_mainloop_calls = 0;
  std::vector<std::vector<Op>> sent;  // operations of every request sent
  // Constants that framed each queued operation: id, flag and path params.
  std::vector<std::vector<int>> op_params;
};

State &state();

// Back to a fresh State; frees the recorded error.
void reset();

}  // namespace fake

#endif
