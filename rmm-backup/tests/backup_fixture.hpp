// Shared pieces of the backup feature tests: a recording publisher and a runtime that drives
// the handlers as the command loop does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "rmm_agent_api/replies.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_backup/dispatch.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_protocol/codec.hpp"

namespace backup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Published {
    std::string subject;
    rmm_protocol::AgentEvent event;
};

class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        auto ev = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(
            rmm_protocol::ByteSpan(payload.data(), payload.size()));
        EXPECT_TRUE(ev);
        EXPECT_LE(static_cast<std::int64_t>(payload.size()), max_payload_);
        std::lock_guard lk(mu_);
        if (ev) events_.push_back({std::move(subject), std::move(*ev)});
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return max_payload_; }
    void set_max_payload(std::int64_t n) { max_payload_ = n; }

    std::vector<Published> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }
    // Waits (up to `limit`) until `pred` holds for the events so far.
    bool wait_for(const std::function<bool(const std::vector<Published>&)>& pred,
                  std::chrono::milliseconds limit = 60s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred(events())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return pred(events());
    }

  private:
    mutable std::mutex mu_;
    std::vector<Published> events_;
    std::int64_t max_payload_ = 1024 * 1024;
};

inline std::string kind_of(const Published& p) {
    const auto dot = p.subject.rfind('.');
    return p.subject.substr(dot + 1);
}

template <class T>
std::vector<T> payloads(const std::vector<Published>& evs) {
    std::vector<T> out;
    for (const auto& e : evs)
        if (e.event.event)
            if (auto* p = std::get_if<T>(&*e.event.event)) out.push_back(*p);
    return out;
}

struct TempDir {
    fs::path path;
    explicit TempDir(const char* stem = "/tmp/backup-test-XXXXXX") {
        std::string tmpl = stem;
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline void write_file(const fs::path& p, const std::string& content,
                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    fs::permissions(p, mode);
}

inline std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Drives the feature's handlers with a context like the command loop's.
class Harness {
  public:
    explicit Harness(rmm_backup::BackupConfig cfg) {
        publisher_ = std::make_shared<RecordingPublisher>();
        auto pub = publisher_;
        cfg.link = std::make_shared<rmm_agent_api::LinkSlot>();
        cfg.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(
            pub, rmm_agent_api::Subjects{"t1", "a1"}));
        feature_ = std::make_shared<rmm_backup::BackupFeature>(std::move(cfg));
        runtime_ = std::move(*rmm_base::rt::Runtime::create({}));
    }
    ~Harness() { stop(); }

    void stop() {
        if (!runtime_) return;
        auto f = feature_;
        runtime_->block_on([f]() -> boost::asio::awaitable<void> {
            auto op = f->shutdown(15s);
            co_await std::move(op);
        }());
        runtime_.reset();
    }

    template <class Cmd>
    rmm_protocol::CommandReply send(const Cmd& cmd) {
        auto f = feature_;
        auto pub = publisher_;
        return runtime_->block_on(
            [f, pub, cmd]() -> boost::asio::awaitable<rmm_protocol::CommandReply> {
                rmm_protocol::CommandEnvelope env;
                env.correlation_id = "envelope-correlation";
                env.command = cmd;
                rmm_agent_api::Subjects subjects{"t1", "a1"};
                auto ex = co_await boost::asio::this_coro::executor;
                rmm_agent_api::CommandContext ctx{env, ex, *pub, subjects,
                                                  rmm_agent_api::system_time()};
                if constexpr (std::is_same_v<Cmd, rmm_protocol::BackupStartCommand>) {
                    co_return co_await f->handle_start(ctx, cmd);
                } else if constexpr (std::is_same_v<Cmd, rmm_protocol::BackupCancelCommand>) {
                    co_return co_await f->handle_cancel(ctx, cmd);
                } else if constexpr (std::is_same_v<Cmd, rmm_protocol::BackupRestoreCommand>) {
                    co_return co_await f->handle_restore(ctx, cmd);
                } else if constexpr (std::is_same_v<Cmd, rmm_protocol::BackupVerifyCommand>) {
                    co_return co_await f->handle_verify(ctx, cmd);
                } else if constexpr (std::is_same_v<Cmd, rmm_protocol::BackupTestStorageCommand>) {
                    co_return co_await f->handle_test_storage(ctx, cmd);
                } else {
                    co_return co_await f->handle_list_files(ctx, cmd);
                }
            }());
    }

    RecordingPublisher& events() { return *publisher_; }
    rmm_backup::BackupFeature& feature() { return *feature_; }

  private:
    std::shared_ptr<RecordingPublisher> publisher_;
    std::shared_ptr<rmm_backup::BackupFeature> feature_;
    std::unique_ptr<rmm_base::rt::Runtime> runtime_;
};

}  // namespace backup_test
