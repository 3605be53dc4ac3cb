// Marks a definition as part of the library's interface. Everything else is
// hidden; the linker version script keeps the list of exports exact.
#ifndef RIRAREDARI_COMMON_EXPORT_H
#define RIRAREDARI_COMMON_EXPORT_H

#define RR_EXPORT extern "C" __attribute__((visibility("default")))

#endif
