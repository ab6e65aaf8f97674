// The credential-store service on a temporary configuration directory with the file store
// (runs as root: the store's owner checks compare with UID 0).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_credentials/init.hpp"
#include "rmm_credentials/store_service.hpp"

namespace fs = std::filesystem;
using namespace rmm_credentials;
namespace log = rmm_base::log;

namespace {

constexpr std::string_view kDaemonTarget = "veltrane_agent_server::cli::daemon";

class StoreServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "store tests check root ownership and must run as root";
        char tmpl[] = "/tmp/creds-service-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        auto r = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(r);
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        runtime_.reset();
        fs::remove_all(root_);
    }

    // Starts a service on `dir`; the store it handed over (none: nothing handed over).
    std::unique_ptr<trait_::CredentialStore> start(const fs::path& dir, bool& started,
                                                   int& handed) {
        std::unique_ptr<trait_::CredentialStore> out;
        CredentialStoreService service(
            CredentialStoreConfig{.config_dir = dir, .store_options = {}},
            [&](std::unique_ptr<trait_::CredentialStore> s) {
                ++handed;
                out = std::move(s);
            });
        auto r = runtime_->block_on(service.start());
        started = r.has_value();
        runtime_->block_on(service.stop(std::chrono::milliseconds(0)));
        return out;
    }

    fs::path root_;
    std::unique_ptr<rmm_base::rt::Runtime> runtime_;
};

TEST_F(StoreServiceTest, HandsTheStoreOverAndReportsTheBootstrapTokenOrDegrades) {
    const std::string secret = "tok-3f9a-secret-value";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool opens;         // a store is handed over
        const char* event;  // the bootstrap line, or the failure line
        log::Level level;
        std::optional<std::string> len_bytes;  // daemon.bootstrap_token_present
        std::string reason;                    // missing / failed: the exact reason
    };
    const std::vector<Case> cases = {
        {"fresh directory", [](const fs::path&) {}, true, "daemon.bootstrap_missing",
         log::Level::Warn, std::nullopt, "credential error: key not found: bootstrap_token"},
        {"stored token",
         [&](const fs::path& dir) {
             auto s = init::init_default(dir);
             ASSERT_TRUE(s);
             ASSERT_TRUE((*s)->store("bootstrap_token", Passphrase(std::string(secret))));
         },
         true, "daemon.bootstrap_token_present", log::Level::Info, std::to_string(secret.size()),
         ""},
        {"unsafe key file",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             { std::ofstream(dir / "cred.key", std::ios::binary) << std::string(32, 'k'); }
             ASSERT_EQ(::chmod((dir / "cred.key").c_str(), 0644), 0);
         },
         false, "daemon.credentials_failed", log::Level::Error, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root_ / c.name;
        c.prepare(dir);
        log::ScopedCapture cap;
        bool started = false;
        int handed = 0;
        auto store = start(dir, started, handed);
        EXPECT_TRUE(started) << "a store that cannot be opened never ends the start-up";
        EXPECT_EQ(handed, c.opens ? 1 : 0);
        EXPECT_EQ(store != nullptr, c.opens);

        auto lines = cap.with_event(c.event);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, kDaemonTarget);
        EXPECT_EQ(lines[0].level, c.level);
        if (c.opens) {
            auto ready = cap.with_event("daemon.credentials_ready");
            ASSERT_EQ(ready.size(), 1u);
            EXPECT_EQ(ready[0].field("store"), "file");
            EXPECT_EQ(ready[0].message, "credential backend online");
            EXPECT_FALSE(cap.has_event("daemon.credentials_failed"));
            // The handed store is usable: it reads what was stored.
            auto again = store->load("bootstrap_token");
            EXPECT_EQ(again.has_value(), c.len_bytes.has_value());
        } else {
            EXPECT_FALSE(cap.has_event("daemon.credentials_ready"));
            EXPECT_FALSE(cap.has_event("daemon.bootstrap_missing"));
            EXPECT_EQ(lines[0].message,
                      "credential backend init failed; daemon will run in degraded mode");
            EXPECT_EQ(
                lines[0].field("reason").value_or("").rfind(
                    "credential error: no credential backend available: FileStore init failed: ",
                    0),
                0u);
        }
        if (c.len_bytes) {
            EXPECT_EQ(lines[0].field("len_bytes"), c.len_bytes);
            EXPECT_EQ(lines[0].message, "bootstrap token loaded (value redacted)");
        }
        if (!c.reason.empty()) {
            EXPECT_EQ(lines[0].field("reason"), c.reason);
        }
        // The secret never reaches a log record.
        for (const auto& r : cap.records()) {
            EXPECT_EQ(r.message.find(secret), std::string::npos);
            for (const auto& [name, value] : r.fields)
                EXPECT_EQ(value.find(secret), std::string::npos) << name;
        }
    }
}

}  // namespace
