// Shared helpers of the collector tests: fixture files and private temporary trees.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace rmm_platform_linux::testing {

inline std::filesystem::path fixture_dir() {
    std::filesystem::path base = RMM_TEST_DIR;
    return std::filesystem::exists(base / "fixtures") ? base / "fixtures"
                                                      : base / "tests" / "fixtures";
}

inline std::string fixture(const std::string& rel) {
    std::ifstream in(fixture_dir() / rel, std::ios::binary);
    EXPECT_TRUE(in.good()) << rel;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private directory tree removed at the end of the test.
class TempTree {
  public:
    TempTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rmm-coll-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    // Writes `content` at the host path `abs` (e.g. "/proc/stat") under the tree.
    std::filesystem::path write(const std::string& abs, const std::string& content) const {
        auto p = root_ / abs.substr(abs.find_first_not_of('/'));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path mkdir(const std::string& abs) const {
        auto p = root_ / abs.substr(abs.find_first_not_of('/'));
        std::filesystem::create_directories(p);
        return p;
    }
    std::filesystem::path path(const std::string& abs) const {
        return root_ / abs.substr(abs.find_first_not_of('/'));
    }

  private:
    std::filesystem::path root_;
};

}  // namespace rmm_platform_linux::testing
