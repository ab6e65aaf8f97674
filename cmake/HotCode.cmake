# The daemon's code layout. Every function gets its own section, so that the daemon's link can
# place the functions the idle daemon runs side by side (veltrane-agent-server/hot-code.order,
# made by scripts/hot-code-order.sh). The daemon gives its read-only pages back every
# minute and the kernel maps back a whole neighbourhood around each page it touches again:
# with the hot code together, what comes back is that code and little else.
add_compile_options(-ffunction-sections)

# The profile build of scripts/hot-code-order.sh: every basic block reports its address to a
# recorder (cmake/hot_code_recorder.cpp) that writes what ran, minute by minute, under
# <build>/hot-code.
option(VELTRANE_HOT_CODE_PROFILE "Record the code each process runs (for hot-code.order)" OFF)
if(VELTRANE_HOT_CODE_PROFILE)
  set(VAS_HOT_CODE_DIR ${CMAKE_BINARY_DIR}/hot-code)
  file(MAKE_DIRECTORY ${VAS_HOT_CODE_DIR})
  add_library(rmm_hot_code_recorder STATIC ${CMAKE_CURRENT_LIST_DIR}/hot_code_recorder.cpp)
  target_compile_definitions(rmm_hot_code_recorder PRIVATE VAS_HOT_CODE_DIR="${VAS_HOT_CODE_DIR}")
  find_package(Threads REQUIRED)
  target_link_libraries(rmm_hot_code_recorder PUBLIC Threads::Threads)
  add_compile_options(-fsanitize-coverage=trace-pc)
  link_libraries(rmm_hot_code_recorder)
endif()

# Links `target` with the code sections the file lists in that order, placed after the ones it
# does not list, and without the functions nothing calls.
function(vas_order_hot_code target order_file)
  if(VELTRANE_HOT_CODE_PROFILE OR VELTRANE_SANITIZE OR VELTRANE_FUZZ OR NOT EXISTS ${order_file})
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=gold LINKER:--gc-sections
                      "LINKER:--section-ordering-file=${order_file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
endfunction()
