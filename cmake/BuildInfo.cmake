# Build identifier: the project's own short commit (9 hex digits), "unknown" outside a checkout.
set(VELTRANE_BUILD_ID "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=9 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_rev}" 0 9 VELTRANE_BUILD_ID)
  endif()
endif()
# The version is the one in the top-level project() call; nothing else spells it.
set(VELTRANE_VERSION_TEXT "${PROJECT_VERSION}")
message(STATUS "veltrane-agent-server ${VELTRANE_VERSION_TEXT} (${VELTRANE_BUILD_ID})")

# The control plane's host name: the default host of the command websocket, the NATS relay
# and the HTTP endpoints (each can be replaced at run time by its VELTRANE_* variable).
set(VELTRANE_CONTROL_PLANE_HOST "" CACHE STRING "Control-plane host name (default endpoints, pinned host)")
# The default STUN server's host name for public-address discovery (VELTRANE_STUN_SERVER
# replaces it at run time); empty: no STUN query unless the variable is set.
set(VELTRANE_STUN_HOST "" CACHE STRING "Default STUN server host name")
