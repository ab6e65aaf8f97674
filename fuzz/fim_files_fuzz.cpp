// The file-integrity monitor's two files: the baseline (read from a file as at start-up;
// whatever it yields must write and read back to the same map) and the watched-paths
// configuration. The first byte picks the file.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.hpp"
#include "rmm_fim/baseline.hpp"
#include "rmm_fim/config.hpp"

namespace {

// A private directory for the baseline file, removed at exit. The removal is registered once
// the path is made, so that it runs before the path's own destructor (exit handlers run in the
// reverse order of their registration).
const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "fim-fuzz-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        return std::filesystem::path(templ);
    }();
    [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bl = rmm_fim::baseline;
    const auto in = fuzz_input::select(data, size, 2);
    switch (in.choice) {
        case 0: {
            const auto path = work_dir() / "fim-baseline.json";
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(in.rest.data(), static_cast<std::streamsize>(in.rest.size()));
            }
            const bl::BaselineMap map = bl::load_baseline(path);
            auto bytes = bl::serialize_baseline(map);
            if (!bytes) break;
            if (!bl::write_baseline_json(path, *bytes)) std::abort();
            if (bl::load_baseline(path) != map) std::abort();
            break;
        }
        case 1:
            (void)rmm_fim::config::parse_config(std::string(in.rest));
            break;
    }
    return 0;
}
