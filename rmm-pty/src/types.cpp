#include "rmm_pty/types.hpp"

#include <chrono>
#include <cmath>

#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

namespace rmm_pty::types {

std::string_view kind_code(CastKind kind) noexcept {
    switch (kind) {
        case CastKind::Output:
            return "o";
        case CastKind::Input:
            return "i";
        case CastKind::Resize:
            return "r";
    }
    return "o";
}

CastHeader CastHeader::make(std::uint16_t width, std::uint16_t height,
                            const rmm_agent_api::TimeSource& time) {
    CastHeader h;
    h.width = width;
    h.height = height;
    h.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(time.now().time_since_epoch()).count();
    return h;
}

CastHeader CastHeader::with_env(std::string_view term) && {
    env["TERM"] = std::string(term);
    env["SHELL"] = "/bin/bash";
    return std::move(*this);
}

std::string CastHeader::encode() const {
    rmm_base::json::OrderedJson j;
    j["version"] = version;
    j["width"] = width;
    j["height"] = height;
    j["timestamp"] = timestamp;
    if (title) j["title"] = *title;
    if (!env.empty()) {
        rmm_base::json::OrderedJson e = rmm_base::json::OrderedJson::object();
        for (const auto& [k, v] : env) e[k] = v;  // std::map: byte order
        j["env"] = std::move(e);
    }
    return j.dump();
}

CastEvent CastEvent::resize(std::uint16_t cols, std::uint16_t rows, double time) {
    return CastEvent{time, CastKind::Resize, std::to_string(cols) + "x" + std::to_string(rows)};
}

CastEvent CastEvent::from_bytes(CastKind kind, std::string_view bytes, double time) {
    return CastEvent{time, kind, rmm_base::text::to_utf8_lossy(bytes)};
}

std::string CastEvent::encode() const {
    rmm_base::json::OrderedJson j = rmm_base::json::OrderedJson::array();
    if (std::isfinite(time)) {
        j.push_back(time);
    } else {
        j.push_back(nullptr);
    }
    j.push_back(std::string(kind_code(kind)));
    j.push_back(data);
    return j.dump();
}

}  // namespace rmm_pty::types
