// A fixture for the real daemon in a private mount namespace (tmpfs over the product's
// directories) with a fake systemd notification socket and every endpoint on a closed loopback
// port, so a test never dials out. Each test gets its own temporary directory as TMPDIR.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/notify_socket.hpp>

namespace vas_tests {

class OfflineDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RMM_SKIP_WITHOUT_NAMESPACES();
        tmp_ = std::filesystem::temp_directory_path() /
               ("vas-daemon-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(tmp_);
        std::filesystem::create_directories(tmp_);
    }
    void TearDown() override { std::filesystem::remove_all(tmp_); }

    rmm_testing::MountNsOptions daemon_options(const rmm_testing::FakeNotifySocket& sock) const {
        return {.program = VAS_BINARY,
                .args = {"daemon"},
                .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + tmp_.string(),
                        "JOURNAL_STREAM=1", "VELTRANE_LOG=debug", sock.env_entry(),
                        "VELTRANE_NATS_URL=wss://127.0.0.1:9/nats",
                        "VELTRANE_RELAY_URL=wss://127.0.0.1:9/api/v2/relay/agent",
                        "VELTRANE_RELAY_URL_HTTP=https://127.0.0.1:9/api/v2",
                        "VELTRANE_API_URL=https://127.0.0.1:9/api/v2"},
                .setup = {},
                .overlays = {},
                .keep_namespace = false};
    }

    std::filesystem::path tmp_;
};

}  // namespace vas_tests
