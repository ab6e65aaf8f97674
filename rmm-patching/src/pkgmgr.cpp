#include "rmm_patching/pkgmgr.hpp"

#include <rmm_base/text.hpp>

#include "rmm_patching/linux_dnf.hpp"
#include "rmm_patching/linux_engine.hpp"
#include "rmm_patching/linux_zypper.hpp"

namespace rmm_patching::pkgmgr {

namespace {

bool starts_with_then(std::string_view line, std::string_view name, char sep) {
    return line.size() > name.size() && line.substr(0, name.size()) == name &&
           line[name.size()] == sep;
}

}  // namespace

std::unique_ptr<LinuxPackageManager> make_engine(PackageManager kind,
                                                 linux_types::EngineConfig engine) {
    switch (kind) {
        case PackageManager::Dnf:
            return std::make_unique<linux_dnf::DnfPatchEngine>(std::move(engine));
        case PackageManager::Zypper:
            return std::make_unique<linux_zypper::ZypperPatchEngine>(std::move(engine));
        case PackageManager::Apt:
            break;
    }
    return std::make_unique<linux_engine::LinuxPatchEngine>(std::move(engine));
}

EngineFactory engines_of(PackageManagerFact fact, linux_types::EngineConfig engine) {
    return [fact = std::move(fact), engine = std::move(engine)] {
        return make_engine(fact ? fact() : PackageManager::Apt, engine);
    };
}

std::unique_ptr<LinuxPackageManager> engine_from(const EngineFactory& factory) {
    return factory ? factory() : make_engine(PackageManager::Apt);
}

bool rpm_reboot_heuristic(std::string_view package) {
    for (std::string_view base : {"kernel", "glibc", "systemd", "dbus"}) {
        if (package == base || starts_with_then(package, base, '-')) return true;
    }
    return false;
}

PatchSeverity severity_from_advisory(std::string_view severity) {
    const std::string s = rmm_base::text::to_lower_ascii(rmm_base::text::trim(severity));
    if (s == "critical") return PatchSeverity::Critical;
    if (s == "high" || s == "important") return PatchSeverity::High;
    if (s == "low" || s == "minor") return PatchSeverity::Low;
    return PatchSeverity::Medium;
}

std::vector<PatchInstallResult> compute_delta_results(const DeltaInstallInputs& in) {
    std::vector<PatchInstallResult> out;
    out.reserve(in.names.size());
    if (in.install_error) {
        for (const auto& name : in.names)
            out.push_back(PatchInstallResult{name, *in.install_error, false, false});
        return out;
    }
    for (std::size_t i = 0; i < in.names.size(); ++i) {
        const std::string& name = in.names[i];
        const std::optional<std::string> none;
        const auto& before = i < in.before.size() ? in.before[i] : none;
        const auto& after = i < in.after.size() ? in.after[i] : none;
        const bool changed = after.has_value() && (!before.has_value() || *before != *after);
        bool reboot = in.reboot_all;
        if (!reboot) {
            for (const auto& line : in.reboot_lines) {
                std::string_view l = line;
                if (l == name || starts_with_then(l, name, '-') || starts_with_then(l, name, '.')) {
                    reboot = true;
                    break;
                }
            }
        }
        PatchInstallResult r{name, std::nullopt, changed, reboot};
        if (!changed) {
            if (!in.output_snippet)
                r.error = "No version change detected for " + name;
            else
                r.error = "No version change for " + name + " (exit " +
                          std::to_string(in.exit_code) + "): " + *in.output_snippet;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace rmm_patching::pkgmgr
