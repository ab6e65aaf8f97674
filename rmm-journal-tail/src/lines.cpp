#include "rmm_journal_tail/lines.hpp"

#include <cstring>

namespace rmm_journal_tail {

namespace {

// Where a full buffer is cut when `next` follows it: before the lead byte of an unfinished
// UTF-8 sequence that `next` continues, else at its end.
std::size_t char_boundary(const std::string& buf, char next) {
    const auto n = static_cast<unsigned char>(next);
    if ((n & 0xC0) != 0x80) return buf.size();
    for (std::size_t back = 1; back <= 3 && back < buf.size(); ++back) {
        const auto b = static_cast<unsigned char>(buf[buf.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return len > back ? buf.size() - back : buf.size();
    }
    return buf.size();
}

}  // namespace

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
                    // A piece ends before the lead byte of a sequence `c` continues.
                    const std::size_t cut = char_boundary(buf_, c);
                    out.push_back(buf_.substr(0, cut));
                    buf_.erase(0, cut);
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
