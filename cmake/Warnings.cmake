# Warning set applied to every target of the project (not to third-party code).
set(RMM_WARNINGS
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RMM_WARNINGS -Wshadow=local -Wno-maybe-uninitialized -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-mismatched-new-delete)
endif()
add_library(rmm_warnings INTERFACE)
target_compile_options(rmm_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${RMM_WARNINGS}>)
