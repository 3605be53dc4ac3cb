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

// Returns a new string (g_free) or NULL for a NULL |text|.
inline char *id_encode(const char *text) {
  if (text == nullptr) return nullptr;
  if (*text == '\0') return g_strdup("%");
  static const char kHex[] = "0123456789ABCDEF";
  GString *out = g_string_sized_new(strlen(text) + 8);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
       *p != '\0'; ++p) {
    if (id_byte_is_plain(*p)) {
      g_string_append_c(out, static_cast<char>(*p));
    } else {
      g_string_append_c(out, '%');
      g_string_append_c(out, kHex[*p >> 4]);
      g_string_append_c(out, kHex[*p & 0xF]);
    }
  }
  return g_string_free(out, FALSE);
}

// Returns a new string (g_free), or NULL when no id encodes to |text|.
inline char *id_decode(const char *text) {
  if (text == nullptr || *text == '\0') return nullptr;
  if (text[0] == '%' && text[1] == '\0') return g_strdup("");
  GString *out = g_string_sized_new(strlen(text));
  for (const char *p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (id_byte_is_plain(c)) {
      g_string_append_c(out, *p);
      continue;
    }
    int hi = c == '%' ? id_hex_value(p[1]) : -1;
    int lo = hi >= 0 ? id_hex_value(p[2]) : -1;
    int value = hi >= 0 && lo >= 0 ? (hi << 4) | lo : 0;
    if (value == 0 || id_byte_is_plain(static_cast<unsigned char>(value))) {
      g_string_free(out, TRUE);
      return nullptr;
    }
    g_string_append_c(out, static_cast<char>(value));
    p += 2;
  }
  return g_string_free(out, FALSE);
}

}  // namespace rr_platform

#endif
