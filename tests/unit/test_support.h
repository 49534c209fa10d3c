// Helpers that the unit tests share: a scratch directory and whole-file reads, writes and listings.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "wlib/strlist.h"

namespace test_support {

// A fresh directory /tmp/<name>.XXXXXX, removed with all it holds when the owner goes.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    std::string tmpl = "/tmp/" + name + ".XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes or truncates the file at path to hold content.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The same, then sets the file's mode (0755 for a script).
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  chmod(path.c_str(), mode);
}

// The same as WriteFile, making the missing directories above the file first.
inline void WriteFileWithDirs(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  WriteFile(path, content);
}

// {name: content} of the regular files directly in dir; empty when dir is no directory.
inline std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return out;
}

// The names of everything directly in dir, sorted; empty when dir cannot be listed.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The items of a string list, in order.
inline std::vector<std::string> Items(const WLIBStrList* list) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(list->count));
  for (int i = 0; i < list->count; ++i) out.emplace_back(WLIBCListGet(list, i));
  return out;
}

// A fixture that works in its own scratch directory dir_, made before SetUp and removed after
// TearDown. A fixture's own SetUp starts with ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp()).
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(const std::string& name) : tmp_(name), dir_(tmp_.path()) {}
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no scratch directory"; }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Writes dir_/rel; its path.
  std::string Write(const std::string& rel, const std::string& content) const {
    WriteFile(Path(rel), content);
    return Path(rel);
  }
  std::string Write(const std::string& rel, const std::string& content, mode_t mode) const {
    WriteFile(Path(rel), content, mode);
    return Path(rel);
  }

 private:
  TempDir tmp_;

 protected:
  const std::string dir_;
};

}  // namespace test_support
