/*
 * Builds certificate messages in memory, converts them to length-prefixed GVariant frames and
 * back, and gathers such frames from a stream socket. A sender fills a message through message_new
 * and message_add_op, then message_frame serialises it. On the receiving end FrameReader collects
 * a body across as many calls as it takes, and message_parse rebuilds the message through those
 * same two building calls. Callers walk plain NULL-terminated tables, while the private records
 * behind them own the storage.
 */
#include "certmsg/wire.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rr_platform::wire {
namespace {

struct Op {
  cert_op pub;  // first member: a cert_op * is an Op *
  std::vector<cert_prm *> table;  // NULL-terminated; pub.prms points into it
};

struct Msg {
  cert_msg pub;  // first member: a cert_msg * is a Msg *
  int kind = 0;
  std::vector<cert_op *> table;  // NULL-terminated; pub.ops points into it
};

Msg *impl(cert_msg *msg) { return reinterpret_cast<Msg *>(msg); }
const Msg *impl(const cert_msg *msg) { return reinterpret_cast<const Msg *>(msg); }

struct VariantUnref {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};

// The result is a floating reference; the builder in message_frame takes it over, so nobody unrefs
// it there.
GVariant *param_value(const cert_prm &prm) {
  if (prm.is_int) return g_variant_new_int32(prm.number);
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, prm.bytes.data(), prm.bytes.size(), 1);
}

// On false, prm may be partly filled and must be discarded.
bool parse_param(GVariant *entry, cert_prm *prm) {
  gint32 id = 0;
  GVariant *value = nullptr;
  g_variant_get(entry, "(iv)", &id, &value);
  // Unpacking "v" hands over a new reference, which has to be dropped on each return below.
  std::unique_ptr<GVariant, VariantUnref> owned(value);
  prm->id = id;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
    prm->is_int = true;
    prm->number = g_variant_get_int32(value);
    return true;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    gsize n = 0;
    const void *bytes = g_variant_get_fixed_array(value, &n, 1);
    // Ids and paths are C strings at both ends: an inner NUL would change
    // what the receiver sees.
    if (n > 0 && std::memchr(bytes, '\0', n) != nullptr) return false;
    prm->is_int = false;
    prm->bytes.assign(static_cast<const char *>(bytes), n);
    return true;
  }
  return false;
}

}  // namespace

cert_msg *message_new(int kind) {
  Msg *msg = new Msg;
  msg->kind = kind;
  // The terminator is there from the start, so an empty message can already be walked.
  msg->table.push_back(nullptr);
  msg->pub.ops = msg->table.data();
  return &msg->pub;
}

void message_free(cert_msg *msg) {
  if (msg == nullptr) return;
  Msg *m = impl(msg);
  for (cert_op *op_pub : m->table) {
    if (op_pub == nullptr) continue;
    Op *op = reinterpret_cast<Op *>(op_pub);
    // The terminating null passes through delete as well, which ignores it.
    for (cert_prm *prm : op->table) delete prm;
    delete op;
  }
  delete m;
}

int message_kind(const cert_msg *msg) { return impl(msg)->kind; }

void message_add_op(cert_msg *msg, const std::vector<cert_prm> &params) {
  Op *op = new Op;
  for (const cert_prm &prm : params) op->table.push_back(new cert_prm(prm));
  op->table.push_back(nullptr);
  // Taken after the last push_back, because growth can move the table's storage.
  op->pub.prms = op->table.data();
  Msg *m = impl(msg);
  // The new operation overwrites the old terminator and a fresh one follows: [A, null] becomes [A,
  // B, null].
  m->table.back() = &op->pub;
  m->table.push_back(nullptr);
  // The push_back may have moved the table, so an ops pointer saved before this call may dangle.
  m->pub.ops = m->table.data();
}

// The terminator is not counted: three entries mean two operations.
size_t message_op_count(const cert_msg *msg) { return impl(msg)->table.size() - 1; }

// With duplicate ids the first match wins.
const cert_prm *op_param(const cert_op *op, int id) {
  if (op == nullptr || op->prms == nullptr) return nullptr;
  for (cert_prm **p = op->prms; *p != nullptr; ++p) {
    if ((*p)->id == id) return *p;
  }
  return nullptr;
}

std::string message_frame(const cert_msg *msg) {
  const Msg *m = impl(msg);
  GVariantBuilder ops;
  g_variant_builder_init(&ops, G_VARIANT_TYPE("aa(iv)"));
  for (const cert_op *op_pub : m->table) {
    if (op_pub == nullptr) continue;
    GVariantBuilder prms;
    g_variant_builder_init(&prms, G_VARIANT_TYPE("a(iv)"));
    for (cert_prm **p = op_pub->prms; *p != nullptr; ++p) {
      g_variant_builder_add(&prms, "(iv)", (*p)->id, param_value(**p));
    }
    g_variant_builder_add_value(&ops, g_variant_builder_end(&prms));
  }
  // The "@" takes the finished array as it is, and sinking the floating result makes body its
  // owner.
  std::unique_ptr<GVariant, VariantUnref> body(
      g_variant_ref_sink(g_variant_new("(i@aa(iv))", m->kind, g_variant_builder_end(&ops))));
  // Serialised in GVariant's own (aligned) buffer, then placed after the
  // length prefix.
  gsize size = g_variant_get_size(body.get());
  const char *data = static_cast<const char *>(g_variant_get_data(body.get()));
  std::string frame(4 + size, '\0');
  // A 300-byte body gets the prefix 00 00 01 2C, and the frame is 304 bytes long.
  uint32_t length = GUINT32_TO_BE(static_cast<uint32_t>(size));
  std::memcpy(frame.data(), &length, 4);
  if (size > 0) std::memcpy(frame.data() + 4, data, size);
  return frame;
}

cert_msg *message_parse(const char *data, size_t length) {
  g_autoptr(GBytes) bytes = g_bytes_new(data, length);
  // FALSE declares the bytes not known to be in normal form, so the check below really examines
  // them.
  std::unique_ptr<GVariant, VariantUnref> body(g_variant_ref_sink(
      g_variant_new_from_bytes(G_VARIANT_TYPE(kVariantType), bytes, FALSE)));
  // Bytes that are not exactly a serialised message of this type would read
  // as default values; they are refused instead.
  if (!g_variant_is_normal_form(body.get())) return nullptr;

  gint32 kind = 0;
  GVariant *ops = nullptr;
  g_variant_get(body.get(), "(i@aa(iv))", &kind, &ops);
  std::unique_ptr<GVariant, VariantUnref> owned_ops(ops);
  cert_msg *msg = message_new(kind);
  gsize op_count = g_variant_n_children(ops);
  for (gsize i = 0; i < op_count; ++i) {
    std::unique_ptr<GVariant, VariantUnref> op(g_variant_get_child_value(ops, i));
    std::vector<cert_prm> params;
    gsize prm_count = g_variant_n_children(op.get());
    for (gsize j = 0; j < prm_count; ++j) {
      std::unique_ptr<GVariant, VariantUnref> entry(g_variant_get_child_value(op.get(), j));
      cert_prm prm;
      if (!parse_param(entry.get(), &prm)) {
        // Unlike the variants, msg is a plain pointer and must be released by hand, along with the
        // operations already added.
        message_free(msg);
        return nullptr;
      }
      params.push_back(std::move(prm));
    }
    message_add_op(msg, params);
  }
  return msg;
}

bool socket_address(const std::string &path, struct sockaddr_un *address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The ">=" keeps one byte for the closing NUL: a 108-byte sun_path takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Progress lives in the members, so a call after kMore resumes mid-header or mid-body.
FrameReader::Result FrameReader::read_from(int fd) {
  for (;;) {
    char *target;
    size_t want;
    if (header_have_ < 4) {
      target = reinterpret_cast<char *>(header_) + header_have_;
      // Asking only for the missing header bytes keeps body bytes out of header_.
      want = 4 - header_have_;
    } else {
      // Tested before receiving, so an empty body completes at once and nothing past the frame is
      // consumed.
      if (body_.size() == expected_) return kComplete;
      size_t have = body_.size();
      // The body grows as bytes arrive, never by the announced length up
      // front, so a peer that announces much and sends little costs little.
      size_t chunk = std::min<size_t>(expected_ - have, 64 * 1024);
      body_.resize(have + chunk);
      ssize_t n = recv(fd, body_.data() + have, chunk, 0);
      // The size of body_ is the progress count, so the unfilled tail must go before any return or
      // retry.
      if (n <= 0) body_.resize(have);
      else body_.resize(have + static_cast<size_t>(n));
      if (n == 0) return kClosed;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kMore : kError;
      }
      continue;
    }
    ssize_t n = recv(fd, target, want, 0);
    if (n == 0) return kClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kMore : kError;
    }
    header_have_ += static_cast<size_t>(n);
    if (header_have_ == 4) {
      uint32_t length;
      std::memcpy(&length, header_, 4);
      expected_ = GUINT32_FROM_BE(length);
      // The header now counts as complete, so another call would start on the body; callers must
      // stop at this result.
      if (expected_ > limit_) return kTooLarge;
    }
  }
}

}  // namespace rr_platform::wire
