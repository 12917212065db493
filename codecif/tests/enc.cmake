# Encoder families of the codec interface, over the codec stand-in (fake and real back ends).
if(TARGET codecif)
  qc_test_glob("test_enc_*.cpp" codecif tq7codec_engines PkgConfig::TQ7_AV)
  foreach(_t test_enc_fake test_enc_real)
    if(TARGET ${_t})
      target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/platform/tq7codec/tests)
    endif()
  endforeach()
endif()
