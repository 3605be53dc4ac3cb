// Common fixture of the unit tests: a scratch directory holding both
// configuration files and the certificate root, a fresh fake platform, and a
// stopped library after every test.
#ifndef RIRAREDARI_TESTS_FIXTURE_H
#define RIRAREDARI_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the properties configuration: one group per (id, type), ids
  // encoded as the platform stores them.
  void write_properties(
      std::initializer_list<std::pair<std::string, std::string>> ids);
  // Writes the cert-set configuration exactly as given.
  void write_cert_sets(const std::string &text);
  // A small inventory (cert c1 c2, ca a1 a2 a3, trusted t1 t2) and the given
  // cert-set configuration, then a client-mode start that must succeed.
  void start_with(const std::string &cert_sets, int server_mode = 0);

  std::string read_cert_sets() const;

  std::string dir_;  // scratch directory, removed after the test
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// A NULL-terminated list built from |items| for passing to the library; owns
// its strings.
class List {
 public:
  List(std::initializer_list<const char *> items);
  ~List();
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  char **get() { return v_; }

 private:
  char **v_;
};

// A list as a vector, for comparisons; {"<NULL>"} for a NULL list.
std::vector<std::string> as_vector(char *const *list);
// Same, taking ownership of |list| (g_strfreev).
std::vector<std::string> take_vector(char **list);

#endif
