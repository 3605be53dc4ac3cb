// libglib-utils.so: the stored form of certificate ids in key files. The
// encoding itself lives in id_encoding.h so that the unit tests' fake
// platform stores ids exactly as the device does.
#include "platform/glib_utils.h"

#include "common/api.h"
#include "glibutils/id_encoding.h"

RR_PLATFORM_API char *keyfile_encode(const char *text) { return rr_platform::id_encode(text); }

RR_PLATFORM_API char *keyfile_decode(const char *text) { return rr_platform::id_decode(text); }
