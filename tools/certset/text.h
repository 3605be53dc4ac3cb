// Safe printing of names, ids and paths, which may hold any bytes.
//
// Text output escapes everything a terminal could act on or that would make
// the text ambiguous; JSON output keeps every value exact, also when it is
// not UTF-8.
#ifndef CERTSET_TEXT_H
#define CERTSET_TEXT_H

#include <json-glib/json-glib.h>

#include <string>
#include <string_view>

namespace certset {

// The display form of |s|:
//  - "\\" and "\"" for a backslash and a double quote;
//  - "\n", "\t", "\r" and "\xHH" for the other control bytes and DEL;
//  - "\xHH" for every byte that is not part of a valid UTF-8 sequence;
//  - "\u{HHHH}" for valid code points that are controls (C1), format
//    characters (bidirectional overrides, zero-width characters) or line
//    and paragraph separators;
//  - "\"\"" for the empty string.
// Every other character stands for itself, so a plain name prints as it is,
// and two different strings never print alike.
std::string escape_text(std::string_view s);

// Convenience for C strings; NULL prints as "(null)".
std::string escape_text(const char *s);

// |s| in single quotes, as messages name what they are about: the display
// form, with a single quote of |s| itself written "\'" so that no name can
// seem to end early and make the rest of the message its own. NULL prints
// as "(null)", unquoted.
std::string quote_text(const char *s);

// A JSON value for the byte string |s|: a JSON string when |s| is valid
// UTF-8, otherwise an object {"hex": "<two lower-case hex digits per byte>",
// "escaped": "<escape_text form>"}. NULL gives JSON null. The caller owns the
// node.
JsonNode *json_bytes(const char *s);

// A JSON array of json_bytes values for the NULL-terminated |list|, or JSON
// null when |list| is NULL.
JsonNode *json_bytes_list(char *const *list);

// Serialises |root| (which it takes) with a two-space indent and a final
// newline.
std::string json_to_text(JsonNode *root);

}  // namespace certset

#endif
