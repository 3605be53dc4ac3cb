// Key-file helpers of the device (libglib-utils.so): the stored form of a
// certificate id inside the configuration files.
#ifndef RIRAREDARI_PLATFORM_GLIB_UTILS_H
#define RIRAREDARI_PLATFORM_GLIB_UTILS_H

#ifdef __cplusplus
extern "C" {
#endif

char *keyfile_encode(const char *text);           /* new string, or NULL */
char *keyfile_decode(const char *text);           /* new string, or NULL */

#ifdef __cplusplus
}
#endif

#endif
