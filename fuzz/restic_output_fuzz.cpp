// restic's output as the backup feature reads it: the JSON lines of backup, restore, check
// and ls (with the backup run's line state and its verdict), and the text of standard error
// that older versions and failures leave (check's error lines, the wrong-password and
// missing-repository tests, the last lines kept for a message). The first byte picks the
// reader; every reader sees the input line by line, as the process runner hands it over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "rmm_backup/dispatch.hpp"
#include "rmm_restic/backup.hpp"
#include "rmm_restic/ndjson.hpp"
#include "rmm_restic/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz_input::select(data, size, 5);
    const std::string_view t = in.rest;
    switch (in.choice) {
        case 0: {
            rmm_restic::backup::LineState state;
            state.on_progress = [](const rmm_restic::ndjson::StatusMsg& s) {
                (void)s.current_files.size();
            };
            fuzz_input::for_each_line(t, [&](std::string_view line) { state.ingest(line); });
            const std::string tail = rmm_restic::process::last_lines(t);
            (void)rmm_restic::backup::judge(0, tail, state);
            (void)rmm_restic::backup::judge(3, tail, state);
            break;
        }
        case 1:
            fuzz_input::for_each_line(t, [](std::string_view line) {
                if (auto m = rmm_restic::ndjson::parse_line(line))
                    if (auto* s = std::get_if<rmm_restic::ndjson::SummaryMsg>(&*m))
                        (void)rmm_restic::ndjson::whole_seconds(s->total_duration);
                (void)rmm_restic::ndjson::parse_restore_line(line);
            });
            break;
        case 2:
            fuzz_input::for_each_line(
                t, [](std::string_view line) { (void)rmm_restic::list::parse_ls_line(line); });
            break;
        case 3: {
            rmm_backup::CheckCounters counters;
            fuzz_input::for_each_line(t,
                                      [&](std::string_view line) { counters.ingest_line(line); });
            break;
        }
        case 4:
            (void)rmm_backup::is_wrong_password(t);
            (void)rmm_backup::is_repo_not_initialized(t);
            (void)rmm_restic::process::last_lines(t, 5);
            break;
    }
    return 0;
}
