// The mode a plain create gives a new file: 0666 less the process's file-creation mask.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace rmm_self_update::watchdog {

// Read from /proc/self/status, so the mask is never changed (umask(2) would change it for
// every thread while it is read); 0644 when it cannot be read.
inline mode_t plain_create_mode() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        } catch (...) {
            break;
        }
    }
    return 0644;
}

}  // namespace rmm_self_update::watchdog
