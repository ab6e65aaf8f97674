// The table of pending requests.
#include "rmm_commandws/correlation.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/uuid.hpp>

#include "rmm_commandws/metrics.hpp"

namespace rmm_commandws::correlation {

namespace detail {

// One-shot reply slot: one value, or closed without one.
struct Slot {
    std::mutex mu;
    bool done = false;
    std::optional<Json> value;
    rmm_base::rt::Notify notify;

    void complete(std::optional<Json> v) {
        {
            std::lock_guard lk(mu);
            if (done) return;
            done = true;
            value = std::move(v);
        }
        notify.notify_one();
    }
};

struct Table {
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, std::shared_ptr<Slot>> map;
    };
    std::array<Shard, kShards> shards;

    Shard& shard_for(std::string_view id) {
        return shards[std::hash<std::string_view>{}(id) % kShards];
    }

    std::size_t len() const {
        std::size_t n = 0;
        for (const auto& s : shards) {
            std::shared_lock lk(s.mu);
            n += s.map.size();
        }
        return n;
    }

    std::shared_ptr<Slot> take(std::string_view id) {
        Shard& s = shard_for(id);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(std::string(id));
        if (it == s.map.end()) return nullptr;
        auto slot = std::move(it->second);
        s.map.erase(it);
        return slot;
    }
};

}  // namespace detail

namespace {
constexpr std::string_view kTarget = "rmm_commandws::correlation";

void set_pending(const detail::Table& t) {
    metrics::gauge_set(metrics::kPendingRequests, static_cast<double>(t.len()));
}
}  // namespace

boost::asio::awaitable<std::optional<Json>> ReplyReceiver::recv() const {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
        {
            std::lock_guard lk(s->mu);
            if (s->done) co_return s->value;
        }
        co_await s->notify.notified();
    }
}

CorrelationMap::CorrelationMap() : t_(std::make_shared<detail::Table>()) {}

std::pair<std::string, ReplyReceiver> CorrelationMap::register_request() const {
    std::string id = rmm_base::uuid::v4();
    auto slot = std::make_shared<detail::Slot>();
    std::shared_ptr<detail::Slot> replaced;
    {
        auto& s = t_->shard_for(id);
        std::unique_lock lk(s.mu);
        auto& entry = s.map[id];
        replaced = std::move(entry);
        entry = slot;
    }
    if (replaced) replaced->complete(std::nullopt);
    set_pending(*t_);
    return {std::move(id), ReplyReceiver(std::move(slot))};
}

bool CorrelationMap::fulfil(std::string_view id, Json value) const {
    auto slot = t_->take(id);
    if (!slot) return false;
    set_pending(*t_);
    slot->complete(std::move(value));
    return true;
}

void CorrelationMap::remove(std::string_view id) const {
    auto slot = t_->take(id);
    set_pending(*t_);
    if (slot) slot->complete(std::nullopt);
}

void CorrelationMap::cancel_all(std::string_view reason) const {
    std::vector<std::string> ids;
    for (auto& s : t_->shards) {
        std::shared_lock lk(s.mu);
        for (const auto& [id, slot] : s.map) ids.push_back(id);
    }
    std::size_t cancelled = 0;
    for (const auto& id : ids) {
        if (auto slot = t_->take(id)) {
            slot->complete(std::nullopt);
            ++cancelled;
        }
    }
    metrics::gauge_set(metrics::kPendingRequests, 0);
    if (cancelled > 0)
        rmm_base::log::info(kTarget, "cancelled pending requests on disconnect",
                            {{"event", "commandws.correlation.cancel_all"},
                             {"cancelled", static_cast<std::uint64_t>(cancelled)},
                             {"reason", reason}});
}

std::size_t CorrelationMap::len() const {
    return t_->len();
}

}  // namespace rmm_commandws::correlation
