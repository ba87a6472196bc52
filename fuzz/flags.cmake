# Included by the top-level CMakeLists.txt before the modules are defined, so
# that every module library carries libFuzzer's coverage instrumentation and
# the same sanitizers as the fuzz targets that link it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # Clang 14 and 15 lack conditionally trivial special members, which
  # libstdc++ 12's <expected> relies on.
  message(FATAL_ERROR "VANTRO_FUZZ needs clang 16 or later: CC=clang-16 CXX=clang++-16")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 offers <expected> only when __cpp_concepts says 202002, which
  # clang implements from 16 on but announces only from 19 on.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
