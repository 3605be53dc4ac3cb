// Properties of the stored form of a certificate id that both configuration
// files rely on, checked for one input:
//   - decode(encode(x)) == x for every byte string x without NUL;
//   - the encoded text uses only [A-Za-z0-9._%-] and is never empty, so it
//     stands as a key-file group name and as a string-list element, which is
//     checked for real by a key file round trip;
//   - decoding any text never crashes, and a text that decodes is the one
//     encoding of its id: encode(decode(t)) == t.
// Header only: shared by the fuzzer and the unit test replaying its corpus.
#ifndef RIRAREDARI_TESTS_FUZZ_ID_ENCODING_HARNESS_H
#define RIRAREDARI_TESTS_FUZZ_ID_ENCODING_HARNESS_H

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../../platform/glibutils/id_encoding.h"

namespace rr_fuzz {

inline bool encoded_byte_ok(char c) {
  return g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-' || c == '%';
}

// Stores |encoded| as a group name and as both elements of a string list,
// serialises, parses again and compares.
inline bool survives_key_file(const std::string &encoded) {
  GKeyFile *out = g_key_file_new();
  const gchar *list[] = {encoded.c_str(), encoded.c_str()};
  g_key_file_set_string_list(out, encoded.c_str(), "cert", list, 2);
  gsize length = 0;
  gchar *text = g_key_file_to_data(out, &length, nullptr);
  g_key_file_free(out);

  GKeyFile *in = g_key_file_new();
  bool ok = g_key_file_load_from_data(in, text, length, G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_free(text);
  if (ok) {
    gsize n = 0;
    gchar **back = g_key_file_get_string_list(in, encoded.c_str(), "cert", &n, nullptr);
    ok = back != nullptr && n == 2 && encoded == back[0] && encoded == back[1];
    g_strfreev(back);
  }
  g_key_file_free(in);
  return ok;
}

// Returns an empty string when every property holds, else what broke.
inline std::string check_id_encoding(const uint8_t *data, size_t size) {
  // Ids are C strings: the id is the input up to its first NUL.
  std::string id(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

  char *encoded = rr_platform::id_encode(id.c_str());
  if (encoded == nullptr) return "encode refused an id";
  std::string enc = encoded;
  g_free(encoded);
  if (enc.empty()) return "encode gave an empty text";
  for (char c : enc) {
    if (!encoded_byte_ok(c)) return "encode produced a byte outside the stored alphabet";
  }
  char *decoded = rr_platform::id_decode(enc.c_str());
  if (decoded == nullptr) return "decode refused an encoded id";
  bool same = id == decoded;
  g_free(decoded);
  if (!same) return "decode(encode(id)) differs from id";
  if (!survives_key_file(enc)) return "encoded id does not survive a key file round trip";

  // The same bytes read as a stored text.
  char *back = rr_platform::id_decode(id.c_str());
  if (back != nullptr) {
    char *again = rr_platform::id_encode(back);
    same = again != nullptr && id == again;
    g_free(again);
    g_free(back);
    if (!same) return "a decodable text is not the encoding of its id";
  }
  return std::string();
}

}  // namespace rr_fuzz

#endif
