// Settings of the stand-in platform, shared by the four libraries and the
// certificate service. All values come from the environment (secure_getenv),
// read again on every call:
//
//   CERT_PREFIX             rebases every default location (default: "")
//   CERT_SET_CONF           $CERT_PREFIX/etc/certs/cert_set.conf
//   CERT_PROPERTIES_CONF    $CERT_PREFIX/etc/certs/cert_properties.conf
//   CERT_LOCK_FILE          <cert-set configuration>.lock
//   CERT_LOCK_TIMEOUT_MS    5000
//   CERT_ROOT               $CERT_PREFIX/var/lib/certs/sets/ (always ends in "/")
//   CERT_TYPE_CERT / CERT_TYPE_CA / CERT_TYPE_TRUSTED   "cert" / "ca" / "trusted"
//   CERT_ROOT_USER          "root"  (uid 0 when the name is unknown)
//   CERT_SERVICE_USER       "wsd"   (uid 0 when the name is unknown)
//   CERT_GROUP              "certs" (gid 0 when the name is unknown)
//   CERT_SERVICE_SOCKET     $CERT_PREFIX/run/certservice.sock
//   CERT_SERVICE_TIMEOUT_MS 10000
//   CERT_SWITCH_LOG         $CERT_PREFIX/var/log/cert_switch.log
//
// A variable that is set but empty counts as unset. Returned strings are
// interned (never freed), so a borrowed pointer stays valid.
#ifndef RIRAREDARI_PLATFORM_COMMON_SETTINGS_H
#define RIRAREDARI_PLATFORM_COMMON_SETTINGS_H

namespace rr_platform {

const char *setting_cert_set_conf();
const char *setting_properties_conf();
const char *setting_lock_file(const char *conf_path);
const char *setting_cert_root();
const char *setting_service_socket();
const char *setting_switch_log();
// A name setting: the variable's value, else |fallback|.
const char *setting_name(const char *variable, const char *fallback);
// A duration in milliseconds: a non-negative decimal number, else |fallback|.
long setting_milliseconds(const char *variable, long fallback);

// CERT_SERVICE_TIMEOUT_MS: how long one exchange with the service may take.
long setting_service_timeout_ms();

inline constexpr long kLockTimeoutMsDefault = 5000;
inline constexpr long kServiceTimeoutMsDefault = 10000;

}  // namespace rr_platform

#endif
