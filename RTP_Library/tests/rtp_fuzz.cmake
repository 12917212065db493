# RTP receive-path fuzzers. With QC_FUZZ (clang) they are libFuzzer binaries over an
# instrumented rtp_core; otherwise each is built with a replay main and run by ctest over the
# committed seed corpus plus bounded mutations (a few seconds each).
foreach(_t fuzz_rtp_data fuzz_rtp_ctrl)
  if(QC_FUZZ)
    add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
    target_compile_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_t} PRIVATE rtp_core)
  else()
    add_executable(${_t}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_replay_main.cpp)
    target_link_libraries(${_t}_replay PRIVATE rtp_core)
    add_test(NAME ${_t}_replay COMMAND ${_t}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${_t} 5)
    set_tests_properties(${_t}_replay PROPERTIES TIMEOUT 60)
  endif()
endforeach()
if(QC_FUZZ)
  target_compile_options(rtp_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
