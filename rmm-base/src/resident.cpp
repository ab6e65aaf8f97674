#include "rmm_base/resident.hpp"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace rmm_base::resident {
namespace {

struct Walk {
    std::uintptr_t page = 4096;
    std::uintptr_t vdso = 0;
    std::size_t advised = 0;
};

// Whether the object's dynamic section asks the loader to write into its text.
bool has_text_relocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) continue;
        const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_TEXTREL) return true;
            if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
        }
    }
    return false;
}

int release_object(dl_phdr_info* info, std::size_t /*size*/, void* data) {
    auto& walk = *static_cast<Walk*>(data);
    // The vDSO is the kernel's own mapping, not a file's.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0 && info->dlpi_addr + ph.p_vaddr == walk.vdso)
            return 0;
    }
    if (has_text_relocations(info)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
        const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t to = from + (ph.p_filesz < ph.p_memsz ? ph.p_filesz : ph.p_memsz);
        // Whole pages only: a page shared with a neighbouring segment may hold written data.
        const std::uintptr_t first = (from + walk.page - 1) & ~(walk.page - 1);
        const std::uintptr_t last = to & ~(walk.page - 1);
        if (last <= first) continue;
        if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0)
            walk.advised += last - first;
    }
    return 0;
}

}  // namespace

std::size_t release_read_only_pages() noexcept {
    Walk walk;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) walk.page = static_cast<std::uintptr_t>(page);
    walk.vdso = static_cast<std::uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
    ::dl_iterate_phdr(release_object, &walk);
    return walk.advised;
}

}  // namespace rmm_base::resident
