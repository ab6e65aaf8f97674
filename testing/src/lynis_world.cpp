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
    // Several tests to a skip-test line (lynis splits its value at the spaces): lynis runs a
    // handful of programs for each line it reads.
    return "# Bounded audit for tests.\n"
           "machine-role=server\n"
           "quick=yes\n"
           "colors=no\n"
           "show-tool-tips=no\n"
           "skip-plugins=yes\n"
           "refresh-repositories=no\n"
           "skip-upgrade-test=yes\n"
           // No log lines for the tests of other operating systems.
           "log-tests-incorrect-os=no\n"
           // Certificates under the configured paths, one program run each; encrypted volumes and
           // swap, random number sources.
           "skip-test=CRYP-7902 CRYP-7930 CRYP-7931 CRYP-8004 CRYP-8005 CRYP-8006\n"
           // Database, web, directory, proxy, print, mail, SNMP, PHP and SSH server configurations.
           "skip-test=DBS-1804 DBS-1818 DBS-1820 DBS-1826 DBS-1828 DBS-1840 DBS-1860 DBS-1880 "
           "HTTP-6622 HTTP-6632 HTTP-6702 LDAP-2219 SQD-3602 PRNT-2304 PRNT-2314 MAIL-8802 "
           "MAIL-8814 MAIL-8820 MAIL-8838 MAIL-8860 MAIL-8880 SNMP-3302 PHP-2211 SSH-7402\n"
           // Old files in /tmp; shell histories, owners and shells of every home directory.
           "skip-test=FILE-6354 HOME-9306 HOME-9310 SHLL-6211 SHLL-6220 SHLL-6230\n"
           // Every file under the log directories; deleted files still open; the log daemons'
           // settings.
           "skip-test=LOGG-2132 LOGG-2136 LOGG-2142 LOGG-2146 LOGG-2154 LOGG-2170 LOGG-2180 "
           "LOGG-2190 LOGG-2192 LOGG-2210 LOGG-2230 LOGG-2240\n"
           // The options of every mount and file system; firewire and NFS storage.
           "skip-test=FILE-6323 FILE-6324 FILE-6329 FILE-6332 FILE-6336 FILE-6344 FILE-6362 "
           "FILE-6363 FILE-6368 FILE-6372 FILE-6374 FILE-6376 FILE-6394 FILE-6430 FILE-7524 "
           "STRG-1846 STRG-1920\n"
           // Every unit, init script and boot file of the host; the boot loaders.
           "skip-test=BOOT-5104 BOOT-5108 BOOT-5109 BOOT-5116 BOOT-5121 BOOT-5139 BOOT-5140 "
           "BOOT-5142 BOOT-5155 BOOT-5177 BOOT-5180 BOOT-5184 BOOT-5202 BOOT-5260 BOOT-5264\n"
           // Every IPv6 setting of every network interface; the kernel's network protocol modules;
           // name services and the hosts file.
           "skip-test=NETW-2600 NETW-3200 NAME-4016 NAME-4018 NAME-4020 NAME-4028 NAME-4032 "
           "NAME-4034 NAME-4202 NAME-4230 NAME-4304 NAME-4402 NAME-4404 NAME-4406 NAME-4408\n"
           // The package managers' databases (and their update sources).
           "skip-test=PKGS-7328 PKGS-7330 PKGS-7345 PKGS-7346 PKGS-7350 PKGS-7352 PKGS-7354 "
           "PKGS-7370 PKGS-7390 PKGS-7392 PKGS-7394 PKGS-7398 PKGS-7410 PKGS-7420\n"
           // Memory, zombie processes, prelink, CPU options, I/O schedulers, installed kernels and
           // the full sysctl list; cron jobs, time daemons, containers, command loggers.
           "skip-test=PROC-3602 PROC-3612 PROC-3802 KRNL-5677 KRNL-5730 KRNL-5830 KRNL-6000 "
           "SCHD-7702 SCHD-7704 SCHD-7718 TIME-3104 TIME-3148 TIME-3170 CONT-8102 ACCT-9636\n"
           // Sudoers, PAM files, locked and expired accounts, umask in every shell file, failed
           // logins.
           "skip-test=AUTH-9250 AUTH-9268 AUTH-9284 AUTH-9288 AUTH-9328 AUTH-9408\n"
           // Insecure services, malware scanners and file integrity tools, searched by name.
           "skip-test=INSE-8000 INSE-8100 INSE-8102 INSE-8300 INSE-8304 INSE-8310 INSE-8314 "
           "INSE-8316 INSE-8318 INSE-8320 INSE-8322 MALW-3274 MALW-3275 MALW-3276 MALW-3278 "
           "MALW-3280 MALW-3282 MALW-3284 MALW-3290 FINT-4310 FINT-4314 FINT-4318 FINT-4322 "
           "FINT-4326 FINT-4328 FINT-4330 FINT-4338 FINT-4340 FINT-4341 FINT-4350\n"
           // Kernel settings beside the two with findings; interfaces, ports and firewall rules
           // beyond the firewall's presence.
           "skip-test=KRNL-5622 KRNL-5695 KRNL-5723 KRNL-5726 KRNL-5728 NETW-2400 NETW-2704 "
           "NETW-2705 NETW-3001 NETW-3004 NETW-3006 NETW-3008 NETW-3012 NETW-3015 NETW-3028 "
           "NETW-3030 NETW-3032 FIRE-4513 FIRE-4524 FIRE-4536 FIRE-4538 FIRE-4540 FIRE-4586 "
           "FIRE-4590 FIRE-4594\n"
           // Account, shell and login settings that give no finding here.
           "skip-test=AUTH-9204 AUTH-9208 AUTH-9216 AUTH-9222 AUTH-9226 AUTH-9228 AUTH-9229 "
           "AUTH-9234 AUTH-9240 AUTH-9242 AUTH-9264 AUTH-9266 AUTH-9278 AUTH-9282 AUTH-9283 "
           "AUTH-9308 AUTH-9402 HOME-9302 HOME-9350\n"
           // Security modules, tools, banners and random sources that give no finding here.
           "skip-test=MACF-6232 MACF-6240 MACF-6290 TOOL-5102 TOOL-5120 TOOL-5122 TOOL-5126 "
           "TOOL-5130 TOOL-5190 BANN-7124 BANN-7128 CRYP-8002\n";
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
