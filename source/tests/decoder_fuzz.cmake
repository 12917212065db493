# Fuzzers of the decoder wrappers over zusource_core (see qc_fuzz_targets); the ctest
# fuzz_smoke_decoders replays the committed seeds plus bounded mutations (a few seconds).
qc_fuzz_targets(SMOKE fuzz_smoke_decoders LIB zusource_core SECONDS 4
                TARGETS fuzz_decoder_video=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fuzz_decoder_video
                        fuzz_decoder_audio=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fuzz_decoder_audio)
if(QC_FUZZ)
  target_compile_options(zusource_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
