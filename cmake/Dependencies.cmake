# System libraries, all from Debian 12 packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url json)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# International host names in their ASCII form (the HTTP client's URL parser).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

if(VELTRANE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(Protobuf REQUIRED)
endif()
if(VELTRANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in one translation unit each (rmm_asio); every user
# links rmm_asio and gets the separate-compilation definitions with it.
add_library(rmm_asio STATIC
  ${CMAKE_SOURCE_DIR}/cmake/asio_impl.cpp
  ${CMAKE_SOURCE_DIR}/cmake/asio_ssl_impl.cpp
  ${CMAKE_SOURCE_DIR}/cmake/beast_impl.cpp)
target_compile_definitions(rmm_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(rmm_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
