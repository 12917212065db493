# Fuzzer of the request parsers. With QC_FUZZ (clang) a libFuzzer binary (ASan + UBSan) built
# with its own instrumented copy of the sources (the program and tests link the plain library),
# with a .seeds file naming its seed folder for scripts/fuzz.sh.
# Otherwise it is built with the replay main, and the ctest fuzz_smoke_tq7exec replays the
# committed seeds plus bounded mutations (about 3 s).
set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_tq7exec_params)
if(QC_FUZZ)
  add_executable(fuzz_tq7exec_params ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tq7exec_params.cpp
                 ${PROJECT_SOURCE_DIR}/tools/tq7exec/cgilib.cpp ${PROJECT_SOURCE_DIR}/tools/tq7exec/tq7exec.cpp)
  target_include_directories(fuzz_tq7exec_params PRIVATE ${PROJECT_SOURCE_DIR}/tools/tq7exec)
  target_compile_options(fuzz_tq7exec_params PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_tq7exec_params PRIVATE -fsanitize=fuzzer,address,undefined)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_tq7exec_params.seeds "${_seeds}\n")
else()
  add_executable(fuzz_tq7exec_params_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tq7exec_params.cpp
                 ${PROJECT_SOURCE_DIR}/RTP_Library/tests/fuzz_replay_main.cpp)
  target_link_libraries(fuzz_tq7exec_params_replay PRIVATE tq7exec_lib)
  add_test(NAME fuzz_smoke_tq7exec COMMAND fuzz_tq7exec_params_replay ${_seeds} 3)
  set_tests_properties(fuzz_smoke_tq7exec PROPERTIES TIMEOUT 120)
endif()
