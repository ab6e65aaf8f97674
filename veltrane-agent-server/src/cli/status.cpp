#include "veltrane_agent_server/cli/status.hpp"

#include <sys/stat.h>

#include <ostream>

#include "veltrane_agent_server/cli/cli.hpp"
#include "veltrane_agent_server/config.hpp"

namespace veltrane_agent_server::cli::status {
namespace {

// "Present": the path's metadata can be read (a directory counts; a permission error
// does not).
bool present(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void run(const std::optional<std::string>& config, const std::string& identity_path,
         std::ostream& out) {
    const std::string config_path = config ? *config : std::string(config::kDefaultConfigPath);
    out << version_line() << "\n";
    out << "config:   " << config_path << " (" << (present(config_path) ? "present" : "MISSING")
        << ")\n";
    out << "identity: " << identity_path << " ("
        << (present(identity_path) ? "present" : "MISSING (not enrolled)") << ")\n";
    out.flush();
}

void run(const std::optional<std::string>& config, std::ostream& out) {
    run(config, kIdentityPath, out);
}

}  // namespace veltrane_agent_server::cli::status
