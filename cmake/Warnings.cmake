# Warning set applied to every target of the project (not to third-party code).
set(RMM_WARNINGS
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RMM_WARNINGS -Wshadow=local -Wno-maybe-uninitialized -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-mismatched-new-delete)
endif()
add_library(rmm_warnings INTERFACE)
target_compile_options(rmm_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${RMM_WARNINGS}>)

# CI builds with warnings as errors, with the compiler it is checked against (Debian 12's GCC
# 12): a newer or other compiler brings warnings of its own, and a newcomer's build must not
# fail on them.
option(VELTRANE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (GCC 12 only)" OFF)
if(VELTRANE_WARNINGS_AS_ERRORS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(rmm_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  else()
    message(STATUS "Warnings stay warnings: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} is not the GCC 12 they are checked with")
  endif()
endif()
