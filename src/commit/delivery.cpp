// The commit entry point and the delivery of its certificate switches.
#include <glib.h>

#include "cert_set.h"
#include "commit/commit.h"
#include "common/export.h"
#include "common/list_kinds.h"
#include "common/report.h"
#include "platform/cert.h"
#include "platform/certmsg.h"
#include "platform/certutil.h"
#include "registry/registry.h"
#include "set/set.h"

namespace rr {

namespace {

// Kind of the request that carries a commit's switches to the service.
constexpr int kRequestKind = 5;
// Constants that frame the three fields of every operation.
constexpr int kParamId = 0;
constexpr int kParamFlag = 1;
constexpr int kParamPath = 2;

// The request of one commit and the service's reply. Both are destroyed,
// request first, when the delivery is over, whichever way it ends.
class Exchange {
 public:
  Exchange() { cert_msg_init(&request_, kRequestKind); }
  ~Exchange() {
    cert_msg_destroy(request_);
    cert_msg_destroy(reply_);
  }
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  cert_msg *request() const { return request_; }
  cert_msg *reply() const { return reply_; }
  cert_msg **reply_slot() { return &reply_; }

 private:
  cert_msg *request_ = nullptr;
  cert_msg *reply_ = nullptr;
};

// The service's verdict: the first parameter of the reply's first
// operation. A reply that lacks either is a refusal, like an answer of 0.
bool answer_is_positive(const cert_msg *reply) {
  if (reply == nullptr || reply->ops == nullptr) return false;
  const cert_op *op = reply->ops[0];
  if (op == nullptr || op->prms == nullptr) return false;
  const cert_prm *prm = op->prms[0];
  if (prm == nullptr) return false;
  return cert_prm_get_int(prm) != 0;
}

// Every pass of one direction, the list kinds in their order: switch-offs
// carry the old set's path, switch-ons the new set's path. A missing set on
// the other side counts as one with no lists.
int run_passes(Direction direction, cert_msg *request, const cert_set *old_set,
               const cert_set *new_set) {
  const cert_set *walked = direction == Direction::kDisable ? old_set : new_set;
  for (const ListKindInfo &kind : kListKinds) {
    char **old_list = old_set ? list_of(old_set, kind) : nullptr;
    char **new_list = new_set ? list_of(new_set, kind) : nullptr;
    if (list_of(walked, kind) == nullptr) continue;
    if (queue_ops(direction, request, old_list, new_list, walked->path) != 0)
      return 1;
  }
  return 0;
}

// Switches, and queues and sends, the operations of one commit through one
// request, which is destroyed (with its reply) on the way out. Returns 0
// when the delivery succeeded (*status 1 when the service confirmed a
// request), else 1.
int switch_and_send(const cert_set *old_set, const cert_set *new_set,
                    int *status) {
  Exchange exchange;
  if (old_set != nullptr &&
      run_passes(Direction::kDisable, exchange.request(), old_set, new_set) != 0)
    return 1;
  if (new_set != nullptr &&
      run_passes(Direction::kEnable, exchange.request(), old_set, new_set) != 0)
    return 1;

  *status = 0;
  // Nothing queued (always so in the server): nothing to send.
  if (cert_msg_no_ops(exchange.request()) == 0) return 0;
  const int sent =
      registry.use_mainloop != 0
          ? cert_msg_send_req_mainloop(exchange.reply_slot(), exchange.request())
          : cert_msg_send_req(exchange.reply_slot(), exchange.request());
  if (sent != 0) return 1;
  if (!answer_is_positive(exchange.reply())) {
    warn("Failed to configure certificates");
    return 1;
  }
  *status = 1;
  return 0;
}

// The delivery of a commit: a failure is reported once the request and the
// reply are gone.
int deliver(const cert_set *old_set, const cert_set *new_set, int *status) {
  if (switch_and_send(old_set, new_set, status) == 0) return 0;
  report(kCodeFailure, "Error configuring certs");
  return 1;
}

}  // namespace

int queue_ops(Direction direction, cert_msg *request, char **old_list,
              char **new_list, const char *set_path) {
  const bool enable = direction == Direction::kEnable;
  char **walked = enable ? new_list : old_list;
  char **other = enable ? old_list : new_list;
  // The lists do not change during a pass: measure the walked one once and
  // look ids up through a hash set once the other one is long.
  const std::size_t length = list_length(walked);
  IdLookup in_other(other, length);
  for (std::size_t i = 0; i < length; ++i) {
    const char *id = walked[i];
    if (in_other.contains(id)) continue;
    if (registry.server_mode != 0) {
      // The switch is the certificate library's matter; its outcome does not
      // change the commit.
      if (enable)
        cert_enable(id, set_path);
      else
        cert_disable(id, set_path);
      continue;
    }
    if (cert_msg_add_op(request, kParamId, id, kParamFlag, enable ? 1 : 0,
                        kParamPath, set_path) != 0) {
      warn("Failed to add %s", id);
      return 1;
    }
  }
  return 0;
}

int queue_disable_ops(cert_msg *request, char **old_list, char **new_list,
                      const char *set_path) {
  return queue_ops(Direction::kDisable, request, old_list, new_list, set_path);
}

int queue_enable_ops(cert_msg *request, char **old_list, char **new_list,
                     const char *set_path) {
  return queue_ops(Direction::kEnable, request, old_list, new_list, set_path);
}

}  // namespace rr

RR_EXPORT int cert_set_write(cert_set *old_set, cert_set *new_set,
                             int *status) {
  if (status == nullptr) return 1;
  *status = 0;
  // Only a registry that a start filled completely may regenerate the file:
  // without one (before a start, after a stop, a record registered before
  // any start) or with the part that a failed start read, a rewrite would
  // drop sets. Refuse before anything is switched.
  if (!rr::registry.loaded || rr::registry.set_table == nullptr ||
      rr::registry.conf_lock < 0) {
    rr::report(rr::kCodeFailure,
               "Cannot commit: certificate sets are not loaded");
    return 1;
  }

  if (rr::deliver(old_set, new_set, status) != 0) return 1;

  // A removal takes the set of that name out of the registry, which frees
  // the registered record (possibly |old_set| itself).
  if (old_set != nullptr && new_set == nullptr && old_set->name != nullptr)
    g_hash_table_remove(rr::registry.set_table, old_set->name);

  return rr::save_configuration();
}
