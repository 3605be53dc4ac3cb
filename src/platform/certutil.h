// Certificate utility library of the device (libcertutil.so.1): locations,
// the configuration lock, type names, error recording, set directories and
// system ids. Directory calls take paths relative to the certificate root.
#ifndef RIRAREDARI_PLATFORM_CERTUTIL_H
#define RIRAREDARI_PLATFORM_CERTUTIL_H

#include <sys/types.h>
#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

int          cert_util_lock(int *handle, const char *path);      /* 0 = taken, *handle filled */
int          cert_util_unlock(int handle);
const char  *cert_util_get_cert_set_conf_full(void);             /* borrowed */
const char  *cert_util_get_properties_conf_full(void);           /* borrowed */
const char  *cert_util_type_cert(void);
const char  *cert_util_type_ca(void);
const char  *cert_util_type_trusted(void);
int          cert_util_error_code(void);                         /* non-zero = recorded */
void         cert_util_error_code_msg(int code, char *msg);      /* takes msg (g_free) */
const char  *cert_util_error_msg(void);                          /* recorded message or NULL */
void         cert_util_error_clear(void);
GPtrArray   *cert_util_ptr_array_destroy(GPtrArray *array);      /* frees strings too; NULL */
int          cert_util_is_posix_portable_filename(const char *s);
const char  *cert_util_get_cert_root_path(void);                 /* ends with "/" */
int          cert_util_target_dir_exists(const char *dir);
int          cert_util_target_dir_get_owner(const char *dir, uid_t *uid, gid_t *gid);
int          cert_util_add_target_dir(const char *dir, uid_t uid, int flags);
int          cert_util_rm_target_dir(const char *set_path);
int          cert_util_set_mode_by_name(const char *path, mode_t mode);
uid_t        cert_util_uid_root(void);
uid_t        cert_util_uid_wsd(void);
gid_t        cert_util_gid_cert(void);

#ifdef __cplusplus
}
#endif

#endif
