/*
 * Turns strings of arbitrary bytes into display text or JSON nodes. The escaping is done in one
 * pass by escape_text; quote_text scans that result again, and json_bytes uses it for the readable
 * half of a value that is not UTF-8. Nodes from json_bytes and json_bytes_list can be put into a
 * larger tree, which json_to_text serialises and releases, so its argument must not be used
 * afterwards.
 */
#include "text.h"

#include <glib.h>

#include <cstdio>

namespace certset {
namespace {

// |c| has to be unsigned: 0xFF prints as \xFF, while a negative char would widen to an int and
// print as FFFFFFFF.
void append_hex_byte(std::string &out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  out += buf;
}

// Code points that look like nothing, move the cursor or reorder text.
bool code_point_needs_escape(gunichar ch) {
  switch (g_unichar_type(ch)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escape_text(std::string_view s) {
  // Cannot clash with a string of two quotes, whose quotes get backslashes.
  if (s.empty()) return "\"\"";
  std::string out;
  out.reserve(s.size());
  const char *p = s.data();
  const char *end = p + s.size();
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            append_hex_byte(out, c);
          else
            out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    // The length keeps the decoder inside the view, which need not end in a zero byte. On a
    // malformed or cut-off sequence only one byte is escaped and decoding resumes at the next, so
    // C0 80 becomes \xC0\x80.
    gunichar ch = g_utf8_get_char_validated(p, end - p);
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) {
      append_hex_byte(out, c);
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    if (code_point_needs_escape(ch)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(ch));
      out += buf;
    } else {
      out.append(p, next - p);
    }
    p = next;
  }
  return out;
}

std::string escape_text(const char *s) {
  if (s == nullptr) return "(null)";
  return escape_text(std::string_view(s));
}

std::string quote_text(const char *s) {
  if (s == nullptr) return "(null)";
  std::string out = "'";
  // Backslashes of the input are already doubled here, so the one added before a quote stays
  // unambiguous: back\' becomes 'back\\\''.
  for (char c : escape_text(s)) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

JsonNode *json_bytes(const char *s) {
  if (s == nullptr) return json_node_new(JSON_NODE_NULL);
  if (g_utf8_validate(s, -1, nullptr)) {
    JsonNode *node = json_node_new(JSON_NODE_VALUE);
    json_node_set_string(node, s);
    return node;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Read as unsigned, since a negative value would index outside kHex.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
       *p != '\0'; ++p) {
    hex += kHex[*p >> 4];
    hex += kHex[*p & 0xF];
  }
  JsonObject *object = json_object_new();
  json_object_set_string_member(object, "hex", hex.c_str());
  json_object_set_string_member(object, "escaped", escape_text(s).c_str());
  JsonNode *node = json_node_new(JSON_NODE_OBJECT);
  json_node_take_object(node, object);
  return node;
}

JsonNode *json_bytes_list(char *const *list) {
  if (list == nullptr) return json_node_new(JSON_NODE_NULL);
  JsonArray *array = json_array_new();
  for (char *const *p = list; *p != nullptr; ++p)
    json_array_add_element(array, json_bytes(*p));
  JsonNode *node = json_node_new(JSON_NODE_ARRAY);
  json_node_take_array(node, array);
  return node;
}

std::string json_to_text(JsonNode *root) {
  // Holds the caller's reference until the text is built, then drops it on return.
  g_autoptr(JsonNode) owned_root = root;
  g_autoptr(JsonGenerator) generator = json_generator_new();
  json_generator_set_pretty(generator, TRUE);
  json_generator_set_indent(generator, 2);
  json_generator_set_root(generator, owned_root);
  g_autofree gchar *data = json_generator_to_data(generator, nullptr);
  std::string text = data;
  text += '\n';
  return text;
}

}  // namespace certset
