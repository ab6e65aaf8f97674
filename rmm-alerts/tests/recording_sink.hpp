// An alert sink that keeps its rows in memory, for the engine's and the feeding's tests.
// It can be told to refuse rows whose payload contains a given text.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_alerts/alert_sink.hpp"

namespace rmm_alerts::test_support {

class RecordingSink final : public AlertSink {
  public:
    struct Row {
        std::string kind;
        std::string payload;
    };

    tl::expected<void, std::string> enqueue(std::string_view kind,
                                            std::string_view payload) override {
        std::lock_guard lock(mu_);
        if (!refused_.empty() && payload.find(refused_) != std::string_view::npos)
            return tl::unexpected(std::string("refused"));
        rows_.push_back(Row{std::string(kind), std::string(payload)});
        return {};
    }

    void refuse_payloads_containing(std::string text) {
        std::lock_guard lock(mu_);
        refused_ = std::move(text);
    }
    std::vector<Row> rows() const {
        std::lock_guard lock(mu_);
        return rows_;
    }
    // The rows as "kind|payload" lines.
    std::string text() const {
        std::string out;
        for (const auto& r : rows()) out += r.kind + "|" + r.payload + "\n";
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::string refused_;
    std::vector<Row> rows_;
};

}  // namespace rmm_alerts::test_support
