#pragma once
// Each test gets its own data folder through "ProgramData", so defaults that
// depend on it (the cache, config.json) land in a fresh folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "support/process.hpp"

namespace ostrel::testing {

class DataFolderTest : public ::testing::Test {
protected:
  void SetUp() override { setEnv("ProgramData", (dir / "pd").string()); }
  void TearDown() override { unsetEnv("ProgramData"); }

  // A file in the test's folder, written whole.
  std::string write(const std::string& name, const std::string& text, unsigned mode = 0644) {
    std::filesystem::path p = dir / name;
    EXPECT_TRUE(writeFileAtomic(p, text, mode));
    return p.string();
  }

  TempDir tmp;
  std::filesystem::path dir = tmp.path();
};

}  // namespace ostrel::testing
