// The stored form of certificate ids (libglib-utils.so): every byte string
// comes back exactly, the stored text is usable as a key-file group name and
// string-list element, and text that no id encodes to is refused.
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/glib_utils.h"

namespace {

std::string encode(const std::string &id) {
  char *text = keyfile_encode(id.c_str());
  EXPECT_NE(text, nullptr) << id;
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The stored text survives as a group name and as a list element of a key
// file written out and read back, and decodes to |id|.
void expect_round_trip(const std::string &id) {
  std::string text = encode(id);
  ASSERT_FALSE(text.empty());
  for (unsigned char c : text) {
    ASSERT_TRUE(c >= 0x21 && c < 0x7f && c != '[' && c != ']' && c != ';' && c != ',' &&
                c != '=' && c != '\\' && c != '#')
        << "byte " << int(c) << " in " << text;
  }
  char *decoded = keyfile_decode(text.c_str());
  ASSERT_NE(decoded, nullptr) << text;
  EXPECT_EQ(std::string(decoded), id);
  g_free(decoded);

  GKeyFile *kf = g_key_file_new();
  const char *list[] = {text.c_str(), "other", nullptr};
  g_key_file_set_string(kf, text.c_str(), "type", "cert");
  g_key_file_set_string_list(kf, "set", "ca", list, 2);
  gsize length = 0;
  char *data = g_key_file_to_data(kf, &length, nullptr);
  g_key_file_free(kf);
  kf = g_key_file_new();
  GError *error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_data(kf, data, length, G_KEY_FILE_NONE, &error))
      << (error ? error->message : "") << "\n" << data;
  g_free(data);
  EXPECT_TRUE(g_key_file_has_group(kf, text.c_str())) << text;
  gsize n = 0;
  char **back = g_key_file_get_string_list(kf, "set", "ca", &n, nullptr);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::string(back[0]), text);
  g_strfreev(back);
  g_key_file_free(kf);
}

TEST(IdEncoding, TrickyIdsRoundTrip) {
  const std::vector<std::string> ids = {
      "",          "a",          "server-cert.pem", ".",          "..",
      "-",         "%",          "%%",              "%41",        "%2",
      "[group]",   "a]b[c",      "x;y,z",           "key=value",  "#comment",
      " leading",  "trailing ",  "tab\there",       "line\nbreak", "cr\rlf",
      "back\\slash", "\"quoted\"", "slash/path",    "\x01\x1f\x7f", "\xff\xfe\x80",
      "caf\xc3\xa9", "\xe2\x82\xac", std::string(300, 'z'), std::string(100, '%'),
  };
  for (const std::string &id : ids) {
    SCOPED_TRACE(id);
    expect_round_trip(id);
  }
}

TEST(IdEncoding, EveryByteAndEveryPairOfBytesRoundTrips) {
  for (int a = 1; a < 256; ++a) {
    std::string one(1, static_cast<char>(a));
    expect_round_trip(one);
    for (int b = 1; b < 256; ++b) {
      std::string two = one + static_cast<char>(b);
      char *text = keyfile_encode(two.c_str());
      char *back = keyfile_decode(text);
      ASSERT_NE(back, nullptr) << a << " " << b;
      ASSERT_EQ(std::string(back), two) << a << " " << b;
      g_free(text);
      g_free(back);
    }
  }
}

TEST(IdEncoding, RandomStringsRoundTrip) {
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 64);
  for (int i = 0; i < 2000; ++i) {
    std::string id;
    int n = length(rng);
    for (int j = 0; j < n; ++j) id += static_cast<char>(byte(rng));
    SCOPED_TRACE(testing::Message() << "case " << i);
    expect_round_trip(id);
  }
}

TEST(IdEncoding, DistinctIdsGetDistinctStoredForms) {
  // Ids that differ only in how a naive scheme would write them.
  const std::vector<std::string> ids = {"", "%", "%25", "A", "%41", "a", "a%", "a%25"};
  std::vector<std::string> texts;
  for (const std::string &id : ids) texts.push_back(encode(id));
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]) << i << " " << j;
  }
}

TEST(IdEncoding, TextThatNoIdEncodesToIsRefused) {
  struct Case {
    const char *text;
    const char *why;
  };
  const Case cases[] = {
      {"", "empty text"},
      {"%2", "escape cut short"},
      {"%", nullptr},  // the empty id: accepted, see below
      {"a%", "escape without digits"},
      {"%zz", "not hex"},
      {"%2f", "lower-case hex"},
      {"%41", "escape of a byte that stands for itself"},
      {"%2E", "escape of '.'"},
      {"%00", "escaped NUL"},
      {"a b", "space"},
      {"a/b", "slash"},
      {"[x]", "brackets"},
      {"\xc3\xa9", "byte outside the alphabet"},
      {"x\n", "newline"},
      {"%%", "escape of nothing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char *decoded = keyfile_decode(c.text);
    if (c.why == nullptr) {
      ASSERT_NE(decoded, nullptr);
      EXPECT_STREQ(decoded, "");
    } else {
      EXPECT_EQ(decoded, nullptr) << c.why;
    }
    g_free(decoded);
  }
  EXPECT_EQ(keyfile_encode(nullptr), nullptr);
  EXPECT_EQ(keyfile_decode(nullptr), nullptr);
}

TEST(IdEncoding, EveryAcceptedShortTextIsCanonical) {
  // Over all texts of up to three characters from the alphabet plus the
  // escape sign: whatever decodes must encode back to the very same text,
  // so one id never has two stored forms.
  const std::string alphabet = "%0AFfz.-_ /";
  std::vector<std::string> texts = {""};
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> next;
    for (const std::string &t : texts) {
      if (static_cast<int>(t.size()) != len - 1) continue;
      for (char c : alphabet) next.push_back(t + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
  }
  for (const std::string &t : texts) {
    char *decoded = keyfile_decode(t.c_str());
    if (decoded == nullptr) continue;
    char *again = keyfile_encode(decoded);
    EXPECT_EQ(std::string(again), t);
    g_free(again);
    g_free(decoded);
  }
}

}  // namespace
