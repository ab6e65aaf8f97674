#include "rmm_testing/lynis_world.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>

namespace rmm_testing {
namespace {

namespace fs = std::filesystem;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '+' || c == '-';
}

// Every word of lynis's own files.
std::set<std::string> lynis_words() {
    std::vector<fs::path> files = {"/usr/sbin/lynis", "/etc/lynis/default.prf"};
    for (const char* dir : {"/usr/share/lynis", "/etc/lynis/plugins"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::set<std::string> words;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::size_t i = 0;
        while (i < text.size()) {
            if (!word_char(text[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < text.size() && word_char(text[j])) ++j;
            words.insert(text.substr(i, j - i));
            i = j;
        }
    }
    return words;
}

}  // namespace

std::string bounded_lynis_profile() {
    return "# Bounded audit for tests.\n"
           "machine-role=server\n"
           "quick=yes\n"
           "colors=no\n"
           "show-tool-tips=no\n"
           "skip-plugins=yes\n"
           "refresh-repositories=no\n"
           "skip-upgrade-test=yes\n"
           // Certificates under the configured paths, one program run each.
           "skip-test=CRYP-7902\n"
           // Database and web-server configuration searches.
           "skip-test=DBS-1828\n"
           "skip-test=HTTP-6632\n"
           // Old files in /tmp, shell histories under every home directory.
           "skip-test=FILE-6354\n"
           "skip-test=HOME-9310\n"
           // Every file under the log directories; deleted files still open.
           "skip-test=LOGG-2154\n"
           "skip-test=LOGG-2190\n"
           // The options of every mount.
           "skip-test=FILE-6374\n"
           // Every unit, init script and boot file of the host.
           "skip-test=BOOT-5177\n"
           "skip-test=BOOT-5184\n"
           // Every IPv6 setting of every network interface.
           "skip-test=NETW-2600\n"
           // The package managers' databases (and their update sources).
           "skip-test=PKGS-7328\n"
           "skip-test=PKGS-7330\n"
           "skip-test=PKGS-7345\n"
           "skip-test=PKGS-7346\n"
           "skip-test=PKGS-7350\n"
           "skip-test=PKGS-7352\n"
           "skip-test=PKGS-7354\n"
           "skip-test=PKGS-7390\n"
           "skip-test=PKGS-7392\n"
           "skip-test=PKGS-7394\n"
           "skip-test=PKGS-7410\n";
}

LynisWorld LynisWorld::create(const fs::path& dir) {
    LynisWorld w{dir, dir / "bin", dir / "bounded.prf", dir / "home"};
    fs::create_directories(w.bin);
    fs::create_directories(w.home);
    std::ofstream(w.profile) << bounded_lynis_profile();
    const auto words = lynis_words();
    if (words.empty()) throw std::runtime_error("lynis's own files cannot be read");
    for (const char* source : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!words.count(name)) continue;
            const fs::path link = w.bin / name;
            std::error_code exists;
            if (fs::symlink_status(link, exists).type() != fs::file_type::not_found) continue;
            fs::create_symlink(it->path(), link, exists);
        }
    }
    return w;
}

}  // namespace rmm_testing
