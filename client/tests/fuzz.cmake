# Fuzzers of the client engine (the relay's state machine and the reply reader) and of the AMR
# storage rebuild (see qc_fuzz_targets); the ctests fuzz_smoke_client and fuzz_smoke_client_amr
# replay the committed seeds plus bounded mutations.
qc_fuzz_targets(SMOKE fuzz_smoke_client LIB jtclient_engine SECONDS 3
                TARGETS fuzz_client_relay=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/relay
                        fuzz_client_reply=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/reply)
qc_fuzz_targets(SMOKE fuzz_smoke_client_amr LIB jtclient SECONDS 3
                TARGETS fuzz_client_amr=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/amr)
if(QC_FUZZ)
  target_compile_options(jtclient_engine PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_compile_options(jtclient PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
