// The stored form of a certificate id inside a key file.
//
// Bytes in [A-Za-z0-9._-] stand for themselves; every other byte is written
// as "%" and two upper-case hex digits. The empty id, which would otherwise
// be an empty group name, is written as a lone "%". The result is plain
// ASCII without brackets, separators, spaces or control characters, so it is
// valid both as a group name and as an element of a string list.
//
// Decoding accepts exactly the texts that encoding produces: anything else
// (a byte outside the alphabet, a lower-case or truncated escape, an escape
// of a byte that stands for itself, an escaped NUL, an empty text) is
// refused, so every stored form names one id only.
#ifndef RIRAREDARI_PLATFORM_ID_ENCODING_H
#define RIRAREDARI_PLATFORM_ID_ENCODING_H

#include <glib.h>

#include <cstring>

namespace rr_platform {

inline bool id_byte_is_plain(unsigned char c) {
  return g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-';
}

inline int id_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not canonical
}

// Both directions size their result exactly in a first pass: decoded ids
// stay in memory for as long as the sets that list them (a registry of
// 10,000 sets holds about 80,000 of them), and a growing string buffer would
// leave each one in a block of 128 bytes and cost a reallocation check per
// byte.

// Returns a new string (g_free) or NULL for a NULL |text|.
inline char *id_encode(const char *text) {
  if (text == nullptr) return nullptr;
  if (*text == '\0') return g_strdup("%");
  static const char kHex[] = "0123456789ABCDEF";
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  std::size_t length = 0;
  for (const unsigned char *p = bytes; *p != '\0'; ++p) length += id_byte_is_plain(*p) ? 1 : 3;
  char *out = static_cast<char *>(g_malloc(length + 1));
  char *w = out;
  for (const unsigned char *p = bytes; *p != '\0'; ++p) {
    if (id_byte_is_plain(*p)) {
      *w++ = static_cast<char>(*p);
    } else {
      *w++ = '%';
      *w++ = kHex[*p >> 4];
      *w++ = kHex[*p & 0xF];
    }
  }
  *w = '\0';
  return out;
}

// Returns a new string (g_free), or NULL when no id encodes to |text|.
inline char *id_decode(const char *text) {
  if (text == nullptr || *text == '\0') return nullptr;
  if (text[0] == '%' && text[1] == '\0') return g_strdup("");
  // First pass: refuse what encoding never produces, and measure.
  std::size_t length = 0;
  for (const char *p = text; *p != '\0'; ++p, ++length) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (id_byte_is_plain(c)) continue;
    // p[2] is read only when p[1] is a hex digit, so never past the end.
    int hi = c == '%' ? id_hex_value(p[1]) : -1;
    int lo = hi >= 0 ? id_hex_value(p[2]) : -1;
    int value = hi >= 0 && lo >= 0 ? (hi << 4) | lo : 0;
    if (value == 0 || id_byte_is_plain(static_cast<unsigned char>(value))) return nullptr;
    p += 2;
  }
  char *out = static_cast<char *>(g_malloc(length + 1));
  char *w = out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      *w++ = *p;
      continue;
    }
    *w++ = static_cast<char>((id_hex_value(p[1]) << 4) | id_hex_value(p[2]));
    p += 2;
  }
  *w = '\0';
  return out;
}

}  // namespace rr_platform

#endif
