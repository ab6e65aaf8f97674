if(VELTRANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTRANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELTRANE_FUZZ needs clang (CXX=clang++)")
  endif()
  # clang 14 cannot compile coroutines with UBSan ("Cannot represent a difference across
  # sections"): ASan and coverage everywhere, UBSan on the fuzzed code (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
