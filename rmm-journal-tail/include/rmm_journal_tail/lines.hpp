// Splits a byte stream into lines: "\n" and "\r\n" end a line and are stripped; a last line
// without terminator is given at the end. A line longer than the cap either goes out in
// pieces of at most the cap (Split; a piece ends before a UTF-8 sequence the cap would cut
// in two) or is dropped whole (Drop) without being held in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_journal_tail {

class LineSplitter {
  public:
    enum class Overlong { Split, Drop };

    LineSplitter(std::size_t cap, Overlong mode) : cap_(cap ? cap : 1), mode_(mode) {}

    // Appends every line completed by `chunk` to `out`; adds the number of dropped lines to
    // `dropped`.
    void feed(std::string_view chunk, std::vector<std::string>& out, std::size_t& dropped);
    // End of stream: the unterminated last line, if any, to `out` (or counted as dropped).
    void finish(std::vector<std::string>& out, std::size_t& dropped);

  private:
    void end_line(std::vector<std::string>& out, std::size_t& dropped);
    std::size_t cap_;
    Overlong mode_;
    std::string buf_;
    bool dropping_ = false;
};

}  // namespace rmm_journal_tail
