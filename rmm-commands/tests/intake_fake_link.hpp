// An in-process NatsLink whose subscriptions and publishes the test scripts.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rmm_base/rt.hpp"
#include "rmm_commands/nats_link.hpp"

namespace intake_test {

class FakeStream final : public rmm_commands::CommandStream {
  public:
    explicit FakeStream(rmm_base::rt::Channel<rmm_nats_transport::Message> ch)
        : ch_(std::move(ch)) {}
    boost::asio::awaitable<std::optional<rmm_nats_transport::Message>> next() override {
        auto ch = ch_;
        auto m = co_await ch.recv();
        co_return m;
    }

  private:
    rmm_base::rt::Channel<rmm_nats_transport::Message> ch_;
};

class FakeLink final : public rmm_commands::NatsLink {
  public:
    struct Published {
        std::string subject;
        std::vector<std::uint8_t> payload;
        rmm_base::rt::Clock::time_point at;
    };

    // The channel that the next successful subscription reads from.
    rmm_base::rt::Channel<rmm_nats_transport::Message> current{1024};

    boost::asio::awaitable<tl::expected<std::unique_ptr<rmm_commands::CommandStream>,
                                        rmm_commands::NatsTransportError>>
    subscribe_commands() override {
        std::unique_lock lk(mu_);
        subscribe_times_.push_back(rmm_base::rt::Clock::now());
        if (failing_subscribes_ > 0) {
            --failing_subscribes_;
            co_return tl::unexpected(rmm_commands::NatsTransportError::subscribe("refused"));
        }
        co_return std::make_unique<FakeStream>(current);
    }

    boost::asio::awaitable<tl::expected<void, rmm_commands::NatsTransportError>> publish_raw(
        std::string subject, rmm_commands::Bytes payload) override {
        std::unique_lock lk(mu_);
        published_.push_back({std::move(subject), std::move(payload), rmm_base::rt::Clock::now()});
        if (failing_publishes_ > 0) {
            --failing_publishes_;
            co_return tl::unexpected(rmm_commands::NatsTransportError::publish("link down"));
        }
        co_return tl::expected<void, rmm_commands::NatsTransportError>{};
    }

    [[nodiscard]] std::int64_t max_payload() const override { return 1024 * 1024; }

    void fail_subscribes(int n) {
        std::lock_guard lk(mu_);
        failing_subscribes_ = n;
    }
    void fail_publishes(int n) {
        std::lock_guard lk(mu_);
        failing_publishes_ = n;
    }
    std::vector<Published> published() const {
        std::lock_guard lk(mu_);
        return published_;
    }
    std::vector<rmm_base::rt::Clock::time_point> subscribe_times() const {
        std::lock_guard lk(mu_);
        return subscribe_times_;
    }

  private:
    mutable std::mutex mu_;
    int failing_subscribes_ = 0;
    int failing_publishes_ = 0;
    std::vector<Published> published_;
    std::vector<rmm_base::rt::Clock::time_point> subscribe_times_;
};

}  // namespace intake_test
