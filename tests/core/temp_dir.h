// A fresh temporary directory per test, removed with everything in it.
#ifndef QUENDAL_TESTS_CORE_TEMP_DIR_H
#define QUENDAL_TESTS_CORE_TEMP_DIR_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qdtest {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/quendal-core-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    m_root = tmpl;
  }
  void TearDown() override {
    if (m_root.empty()) return;
    // Give back any rights a test took away, so that everything goes.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(m_root, ec);
  }

  // The full path of a name below the directory.
  std::string Path(const std::string& name) const { return m_root + "/" + name; }

  // Writes `content` to the file `name` below the directory.
  void WriteFile(const std::string& name, const std::string& content) const {
    FILE* f = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(nullptr, f) << name;
    if (!content.empty()) {
      EXPECT_EQ(content.size(), fwrite(content.data(), 1, content.size(), f));
    }
    fclose(f);
  }

  // The content of a file, or "<missing>".
  static std::string ReadFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

  static bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string m_root;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_CORE_TEMP_DIR_H
