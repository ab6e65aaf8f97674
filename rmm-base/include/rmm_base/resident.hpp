// The process's resident read-only pages: giving back the code and constants that ran once.
#pragma once

#include <cstddef>

namespace rmm_base::resident {

// Drops from this process's page tables every page of the read-only segments of the
// executable and of each loaded library (code, constants, unwind tables). Those pages are
// clean copies of their files: the kernel maps them again from the page cache on their next
// use, so what stays resident is what the process keeps using. Segments the loader wrote
// (text relocations), the writable and RELRO segments and the vDSO are left alone; only
// whole pages inside a segment are dropped. Returns the bytes advised. Never fails: a range
// the kernel refuses is skipped.
std::size_t release_read_only_pages() noexcept;

}  // namespace rmm_base::resident
