// Errors returned by subcommands and start-up steps: a message with its chain of causes,
// outermost context first. Rendered by the program entry as one "Error: " block.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace veltrane_agent_server {

class AppError {
  public:
    explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error under an outer context text ("open queue at /x").
    AppError context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const { return chain_.front(); }
    // Outermost first; chain()[0] is the message, the rest are causes.
    const std::vector<std::string>& chain() const { return chain_; }

    // The whole chain on one line, "outer: inner: cause" (for log fields).
    std::string to_string() const {
        std::string out;
        for (std::size_t i = 0; i < chain_.size(); ++i) {
            if (i) out += ": ";
            out += chain_[i];
        }
        return out;
    }

    // "Error: {message}\n" followed, when there are causes, by "\nCaused by:\n" and the
    // causes, each indented by four blanks; with two or more causes each is prefixed by its
    // number from 0, right-aligned in five characters, a colon and a blank.
    std::string render() const {
        std::string out = "Error: " + chain_.front() + "\n";
        if (chain_.size() > 1) {
            out += "\nCaused by:\n";
            const bool numbered = chain_.size() > 2;
            for (std::size_t i = 1; i < chain_.size(); ++i) {
                if (numbered) {
                    std::string n = std::to_string(i - 1);
                    out += std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n + ": " +
                           chain_[i] + "\n";
                } else {
                    out += "    " + chain_[i] + "\n";
                }
            }
        }
        return out;
    }

  private:
    std::vector<std::string> chain_;
};

using AppResult = tl::expected<void, AppError>;

}  // namespace veltrane_agent_server
