// The display form of names and ids, and their JSON form, which must stay
// exact for any bytes.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "text.h"

namespace {

// One row of the table. |label| ends up in the test's name, so it has to be unique and made of
// letters, digits and underscores. |input| is built from a C literal, so a zero byte in a row
// would cut the string there.
struct EscapeCase {
  const char *label;
  std::string input;
  std::string shown;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// A std::string argument selects the string_view overload of escape_text; the C string overload is
// not called here.
TEST_P(EscapeTest, PrintsSafely) {
  EXPECT_EQ(certset::escape_text(GetParam().input), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Text, EscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "webserver_2026", "webserver_2026"},
        EscapeCase{"space_and_parens", "log collector (site B)",
                   "log collector (site B)"},
        EscapeCase{"utf8_kept", "Werk S\xC3\xBC" "d", "Werk S\xC3\xBC" "d"},
        EscapeCase{"empty", "", "\"\""},
        EscapeCase{"quotes_escaped", "\"\"", "\\\"\\\""},
        EscapeCase{"backslash", "a\\xFF", "a\\\\xFF"},
        EscapeCase{"newline_tab_cr", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        EscapeCase{"escape_sequence", "\x1b[31mred", "\\x1B[31mred"},
        EscapeCase{"del", "a\x7f", "a\\x7F"},
        EscapeCase{"invalid_byte", "ab\xff", "ab\\xFF"},
        EscapeCase{"truncated_sequence", "x\xC3", "x\\xC3"},
        EscapeCase{"overlong_nul", "\xC0\x80", "\\xC0\\x80"},
        EscapeCase{"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        EscapeCase{"c1_control", "a\xC2\x85" "b", "a\\u{0085}b"},
        EscapeCase{"bidi_override", "abc\xE2\x80\xAE" "fdp.exe",
                   "abc\\u{202E}fdp.exe"},
        EscapeCase{"line_separator", "a\xE2\x80\xA8" "b", "a\\u{2028}b"}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) {
      // Names each test after its row, as in Text/EscapeTest.PrintsSafely/plain, instead of by
      // index.
      return std::string(info.param.label);
    });

// Two different strings never print alike, also where one string holds the
// display form of the other.
TEST(EscapeText, DistinctStringsStayDistinct) {
  // Neighbours form the pairs most likely to clash, such as the byte 0xFF beside the four
  // characters \xFF. Doubling the backslash keeps those two apart.
  const std::vector<std::string> inputs = {
      "", "\"\"", "\\x41", "A", "\xff", "\\xFF", "\n", "\\n", "a b", "a  b"};
  // Compares each unordered pair once, which makes 45 comparisons for ten inputs.
  for (size_t i = 0; i < inputs.size(); ++i)
    for (size_t j = i + 1; j < inputs.size(); ++j)
      EXPECT_NE(certset::escape_text(inputs[i]), certset::escape_text(inputs[j]))
          << i << " vs " << j;
}

// Messages name things in single quotes: a quote inside cannot end them.
TEST(QuoteText, QuotesOfTheTextItselfAreEscaped) {
  struct Case {
    const char *input;
    const char *shown;
  };
  // Printed raw, the third input would read as two quoted names with a statement between them. The
  // fourth puts a backslash right before the quote, so both must be escaped for the closing quote
  // to stay the only bare one.
  const Case cases[] = {
      {"web_server", "'web_server'"},
      {"it's", "'it\\'s'"},
      {"x' was deleted. 'y", "'x\\' was deleted. \\'y'"},
      {"back\\'", "'back\\\\\\''"},
      {"", "'\"\"'"},
      {"\x1b[2J", "'\\x1B[2J'"},
  };
  for (const Case &c : cases) EXPECT_EQ(certset::quote_text(c.input), c.shown) << c.input;
  // Without quotes, a null pointer stays distinct from a string that reads (null), which prints
  // inside quotes.
  EXPECT_EQ(certset::quote_text(nullptr), "(null)");
}

// Reads back what json_bytes wrote: the string itself, or the bytes of the
// "hex" member.
std::string read_back(JsonNode *node) {
  if (JSON_NODE_HOLDS_VALUE(node)) return json_node_get_string(node);
  JsonObject *object = json_node_get_object(node);
  const char *hex = json_object_get_string_member(object, "hex");
  std::string bytes;
  // Joins two digits into a byte: '6' and '1' give 6 * 16 + 1 = 0x61. An unpaired last digit is
  // dropped.
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    bytes += static_cast<char>(g_ascii_xdigit_value(hex[i]) * 16 +
                               g_ascii_xdigit_value(hex[i + 1]));
  return bytes;
}

TEST(JsonBytes, EveryByteStringSurvivesAParse) {
  std::vector<std::string> inputs = {"webserver_2026", "", "tab\there",
                                     "quote\"back\\slash", "\x01\x1f\x7f",
                                     "Werk S\xC3\xBC" "d", "ab\xff", "\xC3"};
  // Starts at 1 because json_bytes takes a C string and would stop at a zero byte. The stray bytes
  // from 0x80 up make this entry invalid UTF-8, so it takes the hex form.
  std::string all_bytes;
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  inputs.push_back(all_bytes);

  JsonArray *array = json_array_new();
  for (const std::string &s : inputs)
    json_array_add_element(array, certset::json_bytes(s.c_str()));
  JsonNode *root = json_node_new(JSON_NODE_ARRAY);
  // The array passes to |root|, and json_to_text then takes |root|, so nothing is left to free
  // here.
  json_node_take_array(root, array);
  std::string text = certset::json_to_text(root);
  ASSERT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr));

  // The parser owns the parsed tree. |parsed| and the nodes read from it are borrowed and must not
  // be released.
  g_autoptr(JsonParser) parser = json_parser_new();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(json_parser_load_from_data(parser, text.c_str(), -1, &error))
      << (error ? error->message : "") << "\n" << text;
  JsonArray *parsed = json_node_get_array(json_parser_get_root(parser));
  // Has to stop the test on a mismatch, since the loop below indexes the parsed array by the
  // positions of |inputs|.
  ASSERT_EQ(json_array_get_length(parsed), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    JsonNode *node = json_array_get_element(parsed, i);
    EXPECT_EQ(read_back(node), inputs[i]) << "entry " << i;
    // Valid UTF-8 stays a plain string; anything else becomes the object.
    EXPECT_EQ(JSON_NODE_HOLDS_VALUE(node),
              static_cast<bool>(g_utf8_validate(inputs[i].c_str(), -1, nullptr)))
        << "entry " << i;
  }
}

// The two members differ in letter case: "hex" has ff where "escaped" has \xFF. |object| belongs
// to |node|, so it is read before the node is released.
TEST(JsonBytes, NonUtf8ObjectCarriesTheDisplayForm) {
  JsonNode *node = certset::json_bytes("ab\xff");
  JsonObject *object = json_node_get_object(node);
  EXPECT_STREQ(json_object_get_string_member(object, "hex"), "6162ff");
  EXPECT_STREQ(json_object_get_string_member(object, "escaped"), "ab\\xFF");
  json_node_unref(node);
}

TEST(JsonBytes, NullListsAndNullStringsAreJsonNull) {
  JsonNode *list = certset::json_bytes_list(nullptr);
  JsonNode *string = certset::json_bytes(nullptr);
  EXPECT_TRUE(JSON_NODE_HOLDS_NULL(list));
  EXPECT_TRUE(JSON_NODE_HOLDS_NULL(string));
  json_node_unref(list);
  json_node_unref(string);
  // Holds only the terminator: a list without entries must give an empty array, not the null that
  // a missing list gives.
  char *empty[] = {nullptr};
  JsonNode *empty_list = certset::json_bytes_list(empty);
  ASSERT_TRUE(JSON_NODE_HOLDS_ARRAY(empty_list));
  EXPECT_EQ(json_array_get_length(json_node_get_array(empty_list)), 0u);
  json_node_unref(empty_list);
}

}  // namespace
