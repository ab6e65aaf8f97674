#include "rmm_platform_linux/software.hpp"

#include "text_util.hpp"

namespace rmm_platform_linux::software {

using namespace detail;
using cmd_util::Command;

std::optional<std::string> run_cmd(cmd_util::CommandSource& source, const std::string& program,
                                   std::vector<std::string> args) {
    auto out =
        cmd_util::run_bounded(source, Command(program, std::move(args)), cmd_util::kSoftwareOutCap,
                              cmd_util::kSmallErrCap, cmd_util::kDeadline);
    if (!out) return std::nullopt;
    return utf8_lossy(out->stdout_bytes);
}

Command dpkg_command() {
    // The status column lets packages that are not installed (removed with their
    // configuration kept, or purged) be told apart from installed and held ones.
    return Command(
        "dpkg-query",
        {"-W",
         "-f=${db:Status-Abbrev}\t${Package}\t${Version}\t${Architecture}\t${Installed-Size}\n"});
}
Command rpm_command() {
    return Command(
        "rpm", {"-qa", "--qf", "%{NAME}\t%{EPOCHNUM}\t%{VERSION}-%{RELEASE}\t%{ARCH}\t%{SIZE}\n"});
}
Command snap_command() {
    return Command("snap", {"list"});
}
Command flatpak_command() {
    return Command("flatpak", {"list", "--app", "--columns=application,name,version,branch"});
}

namespace {
std::optional<std::uint64_t> size_field(std::string_view field, std::uint64_t unit) {
    auto v = parse_u64(trim(field));
    if (!v || *v == 0) return std::nullopt;
    return mul_sat(*v, unit);
}
}  // namespace

std::vector<records::SoftwareEntry> parse_dpkg_query(std::string_view text) {
    std::vector<records::SoftwareEntry> out;
    for (std::string_view line : split_lines(text)) {
        auto f = split_char(line, '\t');
        if (f.size() < 5) continue;
        // The second letter is the package's state: "n" not installed, "c" only its
        // configuration files left. Every other state (installed, held, half-configured...)
        // is a package on the host.
        const std::string_view status = trim(f[0]);
        if (status.size() >= 2 && (status[1] == 'n' || status[1] == 'c')) continue;
        records::SoftwareEntry e;
        e.name = std::string(f[1]);
        e.version = std::string(f[2]);
        e.size_bytes = size_field(f[4], 1024);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<records::SoftwareEntry> parse_rpm_query(std::string_view text) {
    std::vector<records::SoftwareEntry> out;
    for (std::string_view line : split_lines(text)) {
        auto f = split_char(line, '\t');
        if (f.size() < 3 || f[0].empty() || trim(f[2]).empty()) continue;
        std::string_view epoch = trim(f[1]);
        if (epoch.empty() || epoch == "(none)") epoch = "0";
        records::SoftwareEntry e;
        e.name = std::string(f[0]);
        e.version = std::string(epoch) + ":" + std::string(trim(f[2]));
        if (f.size() >= 5) e.size_bytes = size_field(f[4], 1);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<records::LinuxPackage> parse_snap_list(std::string_view text) {
    std::vector<records::LinuxPackage> out;
    bool header_seen = false;
    for (std::string_view line : split_lines(text)) {
        if (!header_seen) {
            header_seen = starts_with(line, "Name");
            continue;
        }
        auto c = split_ws(line);
        if (c.size() < 4) continue;
        out.push_back({std::string(c[0]), std::string(c[1]), std::string(c[3])});
    }
    return out;
}

std::vector<records::LinuxPackage> parse_flatpak_list(std::string_view text) {
    std::vector<records::LinuxPackage> out;
    for (std::string_view line : split_lines(text)) {
        if (trim(line).empty()) continue;
        auto f = split_char(line, '\t');
        if (f.size() < 4) continue;
        out.push_back({std::string(f[0]), std::string(f[2]), std::string(f[3])});
    }
    return out;
}

tl::expected<std::vector<records::SoftwareEntry>, RmmError> LinuxSoftware::list_installed() const {
    std::vector<records::SoftwareEntry> out;
    auto& src = *ctx_.commands;
    auto run = [&](const Command& c) { return run_cmd(src, c.program, c.args); };
    if (auto text = run(dpkg_command())) {
        auto rows = parse_dpkg_query(*text);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    if (auto text = run(rpm_command())) {
        auto rows = parse_rpm_query(*text);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    if (auto text = run(snap_command())) {
        for (auto& p : parse_snap_list(*text)) {
            records::SoftwareEntry e;
            e.name = "snap:" + p.name;
            e.version = std::move(p.version);
            e.publisher = std::move(p.channel);
            out.push_back(std::move(e));
        }
    }
    if (auto text = run(flatpak_command())) {
        for (auto& p : parse_flatpak_list(*text)) {
            records::SoftwareEntry e;
            e.name = "flatpak:" + p.name;
            e.version = std::move(p.version);
            e.publisher = std::move(p.channel);
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace rmm_platform_linux::software
