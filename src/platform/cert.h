// Certificate library of the device (libcert.so.1): switches one certificate
// on or off for a set path. Used directly by the certificate server.
#ifndef RIRAREDARI_PLATFORM_CERT_H
#define RIRAREDARI_PLATFORM_CERT_H

#ifdef __cplusplus
extern "C" {
#endif

int cert_enable(const char *id, const char *set_path);
int cert_disable(const char *id, const char *set_path);

#ifdef __cplusplus
}
#endif

#endif
