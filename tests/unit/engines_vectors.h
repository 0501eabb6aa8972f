// Reader for the known-answer files in SKF_VECTORS_DIR: one case per
// paragraph of "key = hex" lines, "# case:" naming it. Every field a case
// carries must be read by the test; a field left unread fails the test, so a
// misspelt field cannot silently skip a check.
#ifndef SKF_TESTS_UNIT_ENGINES_VECTORS_H
#define SKF_TESTS_UNIT_ENGINES_VECTORS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes HexBytes(const std::string &hex) {
  Bytes out;
  if (hex.size() % 2 != 0) ADD_FAILURE() << "odd hex length: " << hex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class VectorCase {
 public:
  VectorCase(std::string label, std::map<std::string, std::string> fields)
      : label_(std::move(label)), fields_(std::move(fields)) {}

  const std::string &label() const { return label_; }
  bool Has(const std::string &key) const { return fields_.count(key) != 0; }
  Bytes Get(const std::string &key) {
    auto it = fields_.find(key);
    if (it == fields_.end()) {
      ADD_FAILURE() << label_ << ": missing field " << key;
      return {};
    }
    read_.insert(key);
    return HexBytes(it->second);
  }
  // Marks a field as deliberately not checked by this test.
  void Skip(const std::string &key) { read_.insert(key); }
  void ExpectAllRead() const {
    for (const auto &[key, value] : fields_) {
      EXPECT_TRUE(read_.count(key)) << label_ << ": field '" << key << "' is not used";
    }
  }

 private:
  std::string label_;
  std::map<std::string, std::string> fields_;
  std::set<std::string> read_;
};

inline std::vector<VectorCase> LoadVectors(const std::string &file) {
  const std::string path = std::string(SKF_VECTORS_DIR) + "/" + file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<VectorCase> cases;
  std::map<std::string, std::string> fields;
  std::string label;
  auto flush = [&] {
    if (!fields.empty()) cases.emplace_back(label, fields);
    fields.clear();
    label.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
    } else if (line.rfind("# case:", 0) == 0) {
      label = line.substr(8);
    } else if (line[0] != '#') {
      const auto eq = line.find(" =");
      EXPECT_NE(eq, std::string::npos) << file << ": bad line " << line;
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 2);
      value.erase(0, value.find_first_not_of(' '));
      EXPECT_TRUE(fields.emplace(line.substr(0, eq), value).second) << "repeated field: " << line;
    }
  }
  flush();
  return cases;
}

// Reproducible "random" bytes for the differential tests.
inline Bytes RandomBytes(std::mt19937 &rng, size_t len) {
  Bytes out(len);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

#endif  // SKF_TESTS_UNIT_ENGINES_VECTORS_H
