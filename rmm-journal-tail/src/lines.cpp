#include "rmm_journal_tail/lines.hpp"

#include <cstring>

namespace rmm_journal_tail {

void LineSplitter::end_line(std::vector<std::string>& out, std::size_t& dropped) {
    if (dropping_) {
        ++dropped;
    } else {
        if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
        out.push_back(std::move(buf_));
    }
    buf_.clear();
    dropping_ = false;
}

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out,
                        std::size_t& dropped) {
    while (!chunk.empty()) {
        const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
        const std::size_t len =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data())
                : chunk.size();
        // The bytes of the current line in this chunk, one at a time only near the cap.
        std::string_view part = chunk.substr(0, len);
        if (!dropping_ && buf_.size() + part.size() <= cap_) {
            buf_.append(part);
        } else if (!dropping_) {
            for (char c : part) {
                if (mode_ == Overlong::Drop) {
                    buf_.push_back(c);
                    // Over the cap unless the one extra byte is the "\r" of a "\r\n".
                    if (buf_.size() > cap_ + 1 || (buf_.size() == cap_ + 1 && c != '\r')) {
                        dropping_ = true;
                        buf_.clear();
                        buf_.shrink_to_fit();
                        break;
                    }
                    continue;
                }
                // NOLINTNEXTLINE(bugprone-branch-clone): the "\r" case stays apart
                if (buf_.size() == cap_ && c == '\r') {
                    buf_.push_back(c);  // maybe the terminator's "\r"
                } else if (buf_.size() == cap_) {
                    out.push_back(std::move(buf_));
                    buf_.clear();
                    buf_.push_back(c);
                } else if (buf_.size() == cap_ + 1) {
                    // The "\r" was content: the piece is the first `cap_` bytes.
                    out.push_back(buf_.substr(0, cap_));
                    buf_ = "\r";
                    buf_.push_back(c);
                } else {
                    buf_.push_back(c);
                }
            }
        }
        if (!hit) return;
        end_line(out, dropped);
        chunk.remove_prefix(len + 1);
    }
}

void LineSplitter::finish(std::vector<std::string>& out, std::size_t& dropped) {
    // Without a terminator a last "\r" is content: cap + 1 bytes are over the cap.
    if (dropping_ || (mode_ == Overlong::Drop && buf_.size() > cap_)) {
        ++dropped;
    } else if (!buf_.empty()) {
        if (mode_ == Overlong::Split && buf_.size() > cap_) {
            out.push_back(buf_.substr(0, cap_));
            buf_.erase(0, cap_);
        }
        out.push_back(std::move(buf_));
    }
    buf_.clear();
    dropping_ = false;
}

}  // namespace rmm_journal_tail
