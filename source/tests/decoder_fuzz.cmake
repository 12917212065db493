# Fuzzers of the decoder wrappers. With QC_FUZZ (clang) they are libFuzzer binaries (ASan +
# UBSan) over an instrumented zusource_core, each with a <name>.seeds file naming its seed folder
# for scripts/fuzz.sh. Otherwise each is built with the replay main and the ctest
# fuzz_smoke_decoders replays the committed seeds plus bounded mutations (a few seconds).
set(_zu_fuzz_smoke "")
foreach(_t fuzz_decoder_video fuzz_decoder_audio)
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
    string(APPEND _zu_fuzz_smoke "$<TARGET_FILE:${_t}_replay> ${_seeds} 4 && ")
  endif()
endforeach()
if(QC_FUZZ)
  target_compile_options(zusource_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
else()
  add_test(NAME fuzz_smoke_decoders COMMAND sh -c "${_zu_fuzz_smoke}true")
  set_tests_properties(fuzz_smoke_decoders PROPERTIES TIMEOUT 120)
endif()
