# libFuzzer targets of the payload formats (clang, -DQC_FUZZ=ON): one binary per entry point of
# payload_fuzz.h. Run e.g. fuzz_payload_jpeg_rebuild RTP_Library/tests/fixtures/payload/jpeg_rebuild.
if(QC_FUZZ)
  # Coverage for the library code the entry points reach (fuzz builds only).
  target_compile_options(rtp_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  file(GLOB _fuzz_payload CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_payload_*.cpp)
  foreach(_src ${_fuzz_payload})
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src})
    target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${_name} PRIVATE rtp_core)
  endforeach()
endif()
