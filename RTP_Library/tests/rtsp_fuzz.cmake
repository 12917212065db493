# Fuzzers of the RTSP/HTTP message layer and the SDP parser over rtp_rtsp (see qc_fuzz_targets);
# the ctest fuzz_smoke_rtsp replays the committed seeds plus bounded mutations (about 10 s).
qc_fuzz_targets(SMOKE fuzz_smoke_rtsp LIB rtp_rtsp SECONDS 3
                TARGETS fuzz_rtsp_request=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/rtsp
                        fuzz_rtsp_base64line=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/rtsp
                        fuzz_sdp_parse=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sdp)
if(QC_FUZZ)
  target_compile_options(rtp_rtsp PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_compile_options(rtp_os PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
