// A private system bus with the fake service manager and a runtime, for the root tests.
#pragma once

#include <gtest/gtest.h>

#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_systemd.hpp>

namespace rmm_services_linux::testing {

class BusFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = rmm_testing::PrivateSystemBus::unavailable()) GTEST_SKIP() << *why;
        bus_ = rmm_testing::PrivateSystemBus::enter();
        fake_ = std::make_unique<rmm_testing::FakeSystemd>();
        auto made = rmm_base::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        ASSERT_TRUE(made);
        runtime_ = std::move(*made);
    }
    void TearDown() override {
        if (runtime_) runtime_->shutdown();
        fake_.reset();
        bus_.reset();
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return runtime_->block_on(std::move(op));
    }

    std::unique_ptr<rmm_testing::PrivateSystemBus> bus_;
    std::unique_ptr<rmm_testing::FakeSystemd> fake_;
    std::unique_ptr<rmm_base::rt::Runtime> runtime_;
};

}  // namespace rmm_services_linux::testing
