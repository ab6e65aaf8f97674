// A fake systemd notification socket: an AF_UNIX datagram socket bound in a private temp
// directory that records every datagram ("READY=1", "WATCHDOG=1", ...). Pass
// `env_entry()` ("NOTIFY_SOCKET=<path>") to the program under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rmm_testing {

class FakeNotifySocket {
  public:
    FakeNotifySocket();  // throws std::runtime_error when the socket cannot be made
    ~FakeNotifySocket();
    FakeNotifySocket(const FakeNotifySocket&) = delete;
    FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

    const std::string& path() const noexcept { return path_; }
    std::string env_entry() const { return "NOTIFY_SOCKET=" + path_; }

    // Every datagram received so far, in arrival order.
    std::vector<std::string> messages() const;
    // Waits until a datagram containing the line `state` has arrived; gives up early when
    // the give-up check (see below) answers true.
    bool wait_for(const std::string& state, std::chrono::milliseconds timeout) const;
    // Asked every 50 ms while waiting, e.g. "has the program under test ended?".
    void set_give_up(std::function<bool()> check);
    // How many datagrams contain the line `state`.
    std::size_t count(const std::string& state) const;

  private:
    void reader();

    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> messages_;
    std::function<bool()> give_up_;
    std::thread thread_;
};

}  // namespace rmm_testing
