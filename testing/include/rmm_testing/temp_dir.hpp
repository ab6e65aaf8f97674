// A private temporary directory (mode 0700, under TMPDIR or /tmp) that is removed with
// everything in it when the owner goes out of scope, also when a test fails or returns early
// through a fatal assertion: nothing a test made (keys included) stays behind.
//
//   rmm_testing::TempDir tmp("e2e-compliance");
//   auto pki = rmm_testing::TestPki::create(tmp / "pki");
#pragma once

#include <filesystem>
#include <string>

namespace rmm_testing {

class TempDir {
  public:
    // Makes "<temp>/<prefix>-XXXXXX". Throws std::runtime_error when it cannot.
    explicit TempDir(const std::string& prefix = "rmm-test");
    ~TempDir();  // lazily unmounts what is mounted below it, then removes it
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
    operator const std::filesystem::path&() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace rmm_testing
