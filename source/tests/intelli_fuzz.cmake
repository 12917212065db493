# Fuzzers of the metadata parsers (FD, OD with merge and mask walk, TA, e-zoom words). With
# QC_FUZZ (clang) they are libFuzzer binaries over the instrumented zusource_core (see
# decoder_fuzz.cmake), each with a <name>.seeds file for scripts/fuzz.sh; otherwise the ctest
# fuzz_smoke_intelli replays the committed seeds plus a few seconds of bounded mutations.
set(_intelli_fuzz_smoke "")
foreach(_t fuzz_intelli_fd fuzz_intelli_od fuzz_intelli_ta fuzz_intelli_ezoom)
  set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/${_t})
  if(QC_FUZZ)
    add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
    target_compile_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_t} PRIVATE zusource_core)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${_t}.seeds "${_seeds}\n")
  else()
    add_executable(${_t}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp
                   ${PROJECT_SOURCE_DIR}/RTP_Library/tests/fuzz_replay_main.cpp)
    target_link_libraries(${_t}_replay PRIVATE zusource_core)
    string(APPEND _intelli_fuzz_smoke "$<TARGET_FILE:${_t}_replay> ${_seeds} 2 && ")
  endif()
endforeach()
if(NOT QC_FUZZ)
  add_test(NAME fuzz_smoke_intelli COMMAND sh -c "${_intelli_fuzz_smoke}true")
  set_tests_properties(fuzz_smoke_intelli PROPERTIES TIMEOUT 120)
endif()
