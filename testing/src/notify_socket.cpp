#include "rmm_testing/notify_socket.hpp"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rmm_testing {
namespace {

bool has_line(const std::string& datagram, const std::string& state) {
    std::istringstream in(datagram);
    std::string line;
    while (std::getline(in, line)) {
        if (line == state) return true;
    }
    return false;
}

}  // namespace

FakeNotifySocket::FakeNotifySocket() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("rmm-notify-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "notify.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("notify socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { reader(); });
}

FakeNotifySocket::~FakeNotifySocket() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void FakeNotifySocket::reader() {
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) continue;
            std::lock_guard lock(mu_);
            messages_.emplace_back(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
    }
}

std::vector<std::string> FakeNotifySocket::messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

bool FakeNotifySocket::wait_for(const std::string& state, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    const auto seen = [&] {
        for (const auto& m : messages_) {
            if (has_line(m, state)) return true;
        }
        return false;
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return seen();
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(50));
        if (cv_.wait_for(lock, slice, seen)) return true;
        if (give_up_ && give_up_()) return seen();
    }
}

void FakeNotifySocket::set_give_up(std::function<bool()> check) {
    std::lock_guard lock(mu_);
    give_up_ = std::move(check);
}

std::size_t FakeNotifySocket::count(const std::string& state) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& m : messages_) n += has_line(m, state) ? 1 : 0;
    return n;
}

}  // namespace rmm_testing
