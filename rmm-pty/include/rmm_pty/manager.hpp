// The registry of live terminal sessions: bounded, keyed by session id, the only way into
// a session.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_pty/session.hpp"
#include "rmm_pty/types.hpp"

namespace rmm_pty::manager {

using rmm_common::error::RmmError;

struct SessionEntry {
    session::Session session;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
  public:
    // A registry admitting `cap` sessions (1 when 0).
    static std::shared_ptr<SessionManager> make(std::size_t cap);

    std::size_t cap() const noexcept { return cap_; }
    std::size_t active_count() const;

    [[nodiscard]] boost::asio::awaitable<tl::expected<session::Session, RmmError>> open(
        types::SessionSpec spec, session::SessionContext ctx);
    [[nodiscard]] boost::asio::awaitable<tl::expected<session::InputOutcome, RmmError>> input(
        types::SessionId id, std::string bytes);
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, RmmError>> resize(types::SessionId id,
                                                                              std::uint16_t cols,
                                                                              std::uint16_t rows);
    // Removes the entry and ends the session; the number of sessions left, none when the
    // id was not registered.
    std::optional<std::size_t> close(const types::SessionId& id);
    // Removes the entry of `id`, if there is one. A newer session of the same id cannot be
    // registered yet: its open waits until this session's state is released, and the reaper
    // calling this holds that state.
    void on_exit(const types::SessionId& id);

    // The live session of `id`, if any.
    std::optional<session::Session> find(const types::SessionId& id) const;

  private:
    explicit SessionManager(std::size_t cap);
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, SessionEntry> map;
    };
    Shard& shard_of(const types::SessionId& id) const;

    // Waits (bounded) until an earlier session of `id` has released its state: its control
    // group has the same directory, and its release kills what is in it.
    boost::asio::awaitable<bool> wait_released(const types::SessionId& id);

    std::size_t cap_;
    std::size_t salt_;
    std::mutex released_mu_;
    std::unordered_map<std::string, std::weak_ptr<const int>> earlier_;
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace rmm_pty::manager
