#include "rmm_fim/sink.hpp"

namespace rmm_fim::sink {

std::string_view kind_text(FimChangeKind kind) noexcept {
    switch (kind) {
        case FimChangeKind::Created:
            return "created";
        case FimChangeKind::Modified:
            return "modified";
        case FimChangeKind::Deleted:
            return "deleted";
    }
    return "modified";
}

}  // namespace rmm_fim::sink
