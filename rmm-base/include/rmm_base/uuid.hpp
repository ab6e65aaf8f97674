// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace rmm_base::uuid {

// A fresh random UUID, lower-case hyphenated ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string v4();

}  // namespace rmm_base::uuid
