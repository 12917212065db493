# Fuzzers of the RTSP/HTTP message layer and the SDP parser. With QC_FUZZ (clang) they are
# libFuzzer binaries (ASan + UBSan) over an instrumented rtp_rtsp, each with a <name>.seeds file
# naming its seed folder for scripts/fuzz.sh. Otherwise each is built with the replay main and
# the ctest fuzz_smoke_rtsp replays the committed seeds plus bounded mutations (about 10 s).
set(_rtsp_fuzz_seeds
    fuzz_rtsp_request=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/rtsp
    fuzz_rtsp_base64line=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/rtsp
    fuzz_sdp_parse=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sdp)
set(_rtsp_smoke "")
foreach(_pair ${_rtsp_fuzz_seeds})
  string(REPLACE "=" ";" _parts ${_pair})
  list(GET _parts 0 _t)
  list(GET _parts 1 _seeds)
  if(QC_FUZZ)
    add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp)
    target_compile_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_t} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_t} PRIVATE rtp_rtsp)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${_t}.seeds "${_seeds}\n")
  else()
    add_executable(${_t}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_replay_main.cpp)
    target_link_libraries(${_t}_replay PRIVATE rtp_rtsp)
    string(APPEND _rtsp_smoke "$<TARGET_FILE:${_t}_replay> ${_seeds} 3 && ")
  endif()
endforeach()
if(QC_FUZZ)
  target_compile_options(rtp_rtsp PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_compile_options(rtp_os PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
else()
  add_test(NAME fuzz_smoke_rtsp COMMAND sh -c "${_rtsp_smoke}true")
  set_tests_properties(fuzz_smoke_rtsp PROPERTIES TIMEOUT 120)
endif()
