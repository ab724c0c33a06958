# Included before any target is defined, so that the libraries under test carry libFuzzer's coverage
# hooks and both sanitizers; the fuzz targets then link libFuzzer itself.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VARNEL_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-16")
endif()
# libstdc++ 12 enables <expected> only for compilers announcing C++20 concepts; clang 16 implements
# them without announcing the final value.
if(NOT APPLE)
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
