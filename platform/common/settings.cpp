// Locations, names and limits of the certificate platform. Every value has a
// device default and an environment override; CERT_PREFIX rebases all the
// default locations under one directory so that a scratch tree works with
// nothing else set. The environment is read on every call, so a process
// (or a test) that changes it sees the new value at once.
#include "common/settings.h"

#include <glib.h>
#include <stdlib.h>

#include <string>

namespace rr_platform {
namespace {

// A value that is set but empty counts as not set: an empty path or name is
// never meant.
const char *env(const char *name) {
  const char *value = secure_getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string prefix() {
  std::string p;
  if (const char *value = env("CERT_PREFIX")) p = value;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Returned strings are interned: the caller borrows them and may keep them
// for as long as the process lives, even after the environment changes.
const char *located(const char *variable, const char *default_path) {
  if (const char *value = env(variable)) return g_intern_string(value);
  return g_intern_string((prefix() + default_path).c_str());
}

}  // namespace

const char *setting_cert_set_conf() {
  return located("CERT_SET_CONF", "/etc/certs/cert_set.conf");
}

const char *setting_properties_conf() {
  return located("CERT_PROPERTIES_CONF", "/etc/certs/cert_properties.conf");
}

const char *setting_lock_file(const char *conf_path) {
  if (const char *value = env("CERT_LOCK_FILE")) return g_intern_string(value);
  return g_intern_string((std::string(conf_path) + ".lock").c_str());
}

const char *setting_cert_root() {
  std::string root;
  if (const char *value = env("CERT_ROOT")) {
    root = value;
  } else {
    root = prefix() + "/var/lib/certs/sets/";
  }
  if (root.back() != '/') root += '/';
  return g_intern_string(root.c_str());
}

const char *setting_service_socket() {
  return located("CERT_SERVICE_SOCKET", "/run/certservice.sock");
}

const char *setting_switch_log() {
  return located("CERT_SWITCH_LOG", "/var/log/cert_switch.log");
}

const char *setting_name(const char *variable, const char *fallback) {
  if (const char *value = env(variable)) return g_intern_string(value);
  return fallback;
}

long setting_milliseconds(const char *variable, long fallback) {
  const char *value = env(variable);
  if (value == nullptr) return fallback;
  char *end = nullptr;
  gint64 parsed = g_ascii_strtoll(value, &end, 10);
  // A value that is not a plain non-negative number keeps the default rather
  // than turning into "no wait at all".
  if (end == value || *end != '\0' || parsed < 0 || parsed > G_MAXINT32) return fallback;
  return static_cast<long>(parsed);
}

long setting_service_timeout_ms() {
  return setting_milliseconds("CERT_SERVICE_TIMEOUT_MS", kServiceTimeoutMsDefault);
}

}  // namespace rr_platform
