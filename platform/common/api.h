// The stand-in libraries are built with hidden visibility; only the
// functions of the platform interface are exported.
#ifndef RIRAREDARI_PLATFORM_COMMON_API_H
#define RIRAREDARI_PLATFORM_COMMON_API_H

#define RR_PLATFORM_API extern "C" __attribute__((visibility("default")))

#endif
