// The `diagnostic` subcommand of the real binary: five lines on a bundle written locally,
// "Error: " and status 1 when the upload address is refused (nothing written).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <rmm_testing/temp_dir.hpp>

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::string& args) {
    Ran r;
    FILE* f = ::popen((std::string(VAS_BINARY) + " " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    const int st = ::pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(DiagnosticSubcommand, WritesABundleOrRefusesTheAddress) {
    const rmm_testing::TempDir tmp("diag-cli");
    const fs::path& dir = tmp.path();
    const fs::path out = dir / "bundles";
    auto ok =
        run("diagnostic --output-dir '" + out.string() + "' --bundle-id cli --journal-lines 5");
    ASSERT_EQ(ok.status, 0) << ok.out;
    const std::string prefix = "bundle: " + out.string() + "/veltrane-agent-server-";
    EXPECT_TRUE(ok.out.starts_with(prefix)) << ok.out;
    EXPECT_NE(ok.out.find("-cli.tar.gz\nsize_bytes: "), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("\nentries: 13\nsha256: "), std::string::npos) << ok.out;
    EXPECT_TRUE(ok.out.ends_with("\nupload: Skipped\n")) << ok.out;
    const std::string path = ok.out.substr(8, ok.out.find('\n') - 8);
    EXPECT_TRUE(fs::exists(path));

    const fs::path never = dir / "never";
    auto refused = run("diagnostic --output-dir '" + never.string() +
                       "' --upload-url 'https://127.0.0.1/b?X-Amz-Signature=s'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "Error: diagnostic bundle failed: Upload: upload_url host must be a DNS name, not "
              "an IP literal\n");
    EXPECT_FALSE(fs::exists(never));
}
