#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <rmm_base/resident.hpp>

namespace {

// Resident kB of the mapping of /proc/self/smaps that holds `address`.
long resident_kb_at(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find(':') > space) {
            const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
            const auto to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            inside = target >= from && target < to;
            continue;
        }
        if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
    }
    return -1;
}

struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Triangle : Shape {
    int sides() const override { return 3; }
};
struct Square : Shape {
    int sides() const override { return 4; }
};

// Relocated at load time (a table of pointers), written at run time, and constant.
const char* const kNames[] = {"triangle", "square"};
int g_counter = 0;

TEST(Resident, ReleasedPagesComeBackIntactOnUse) {
    g_counter = 41;
    std::unique_ptr<Shape> shapes[] = {std::make_unique<Triangle>(), std::make_unique<Square>()};
    const long before = resident_kb_at(reinterpret_cast<const void*>(&resident_kb_at));
    ASSERT_GT(before, 0);

    const std::size_t advised = rmm_base::resident::release_read_only_pages();
    const long after = resident_kb_at(reinterpret_cast<const void*>(&resident_kb_at));

    EXPECT_GT(advised, 0U);
    EXPECT_LT(after, before) << "the code mapping kept every page";
    // Code, virtual calls, relocated tables, constants and written data all still hold.
    EXPECT_EQ(shapes[0]->sides() + shapes[1]->sides(), 7);
    EXPECT_EQ(std::string(kNames[0]) + "/" + kNames[1], "triangle/square");
    EXPECT_EQ(++g_counter, 42);
    std::ostringstream text;
    text << 1.5 << ' ' << std::hex << 255;
    EXPECT_EQ(text.str(), "1.5 ff");
    // A second pass is as harmless as the first.
    EXPECT_GT(rmm_base::resident::release_read_only_pages(), 0U);
    EXPECT_EQ(shapes[1]->sides(), 4);
}

TEST(Resident, ReleasesTheLibrariesCodeToo) {
    // A library's code (the C library's strtod), in use.
    double (*const parse)(const char*, char**) = &std::strtod;
    const void* library_code = reinterpret_cast<const void*>(parse);
    EXPECT_EQ(parse("3.5", nullptr), 3.5);
    const long before = resident_kb_at(library_code);
    ASSERT_GT(before, 0);

    (void)rmm_base::resident::release_read_only_pages();
    EXPECT_LT(resident_kb_at(library_code), before) << "the library's code kept every page";
    EXPECT_EQ(parse("4.25", nullptr), 4.25);
}

}  // namespace
