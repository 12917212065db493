# Fuzzers of the client engine: the relay's state machine and the reply reader. With QC_FUZZ
# (clang) they are libFuzzer binaries (ASan + UBSan) over an instrumented engine, each with a
# <name>.seeds file for scripts/fuzz.sh. Otherwise each is built with the replay main, and the
# ctest fuzz_smoke_client replays the committed seeds plus bounded mutations.
set(_client_fuzz_seeds
    fuzz_client_relay=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/relay
    fuzz_client_reply=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/reply)
set(_client_smoke "")
foreach(_pair ${_client_fuzz_seeds})
  string(REPLACE "=" ";" _parts ${_pair})
  list(GET _parts 0 _t)
  list(GET _parts 1 _seeds)
  if(QC_FUZZ)
    add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
    target_compile_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_t} PRIVATE jtclient_engine)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${_t}.seeds "${_seeds}\n")
  else()
    add_executable(${_t}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp
                   ${PROJECT_SOURCE_DIR}/RTP_Library/tests/fuzz_replay_main.cpp)
    target_link_libraries(${_t}_replay PRIVATE jtclient_engine)
    string(APPEND _client_smoke "$<TARGET_FILE:${_t}_replay> ${_seeds} 3 && ")
  endif()
endforeach()
if(QC_FUZZ)
  target_compile_options(jtclient_engine PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
else()
  add_test(NAME fuzz_smoke_client COMMAND sh -c "${_client_smoke}true")
  set_tests_properties(fuzz_smoke_client PROPERTIES TIMEOUT 120)
endif()
