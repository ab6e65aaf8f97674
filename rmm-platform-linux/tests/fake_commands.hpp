// A command source with canned outputs, keyed by the command line ("program arg1 arg2").
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rmm_platform_linux/cmd_util.hpp"

namespace rmm_platform_linux::testing {

using rmm_common::error::RmmError;

class FakeCommands final : public cmd_util::CommandSource {
  public:
    struct Reply {
        std::string stdout_bytes;
        int exit_code = 0;
        bool timeout = false;
    };

    // Unknown commands fail to start, as a missing program does.
    FakeCommands& on(const std::string& command_line, std::string stdout_bytes, int exit_code = 0) {
        replies_[command_line] = Reply{std::move(stdout_bytes), exit_code, false};
        return *this;
    }
    FakeCommands& timeout(const std::string& command_line) {
        replies_[command_line] = Reply{{}, 0, true};
        return *this;
    }

    tl::expected<cmd_util::BoundedOutput, RmmError> run(
        const cmd_util::Command& command, std::size_t stdout_cap, std::size_t,
        std::chrono::milliseconds deadline) override {
        std::string key = command.display();
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(key);
            envs_.push_back(command.env);
            deadlines_.push_back(deadline);
        }
        auto it = replies_.find(key);
        if (it == replies_.end())
            return tl::unexpected(RmmError::io(rmm_common::error::IoError::from_errno(2)));
        if (it->second.timeout) return tl::unexpected(RmmError::timeout("subprocess exceeded 15s"));
        cmd_util::BoundedOutput out;
        out.stdout_bytes = it->second.stdout_bytes.substr(0, stdout_cap);
        out.stdout_truncated = it->second.stdout_bytes.size() > stdout_cap;
        out.status = cmd_util::ExitStatus{false, it->second.exit_code};
        return out;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> envs() const {
        std::lock_guard lock(mutex_);
        return envs_;
    }

    // The deadline each call was given, in call order.
    std::vector<std::chrono::milliseconds> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

  private:
    std::map<std::string, Reply> replies_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::vector<std::pair<std::string, std::string>>> envs_;
    std::vector<std::chrono::milliseconds> deadlines_;
};

}  // namespace rmm_platform_linux::testing
