# Payload-format tests: libjpeg-turbo makes and decodes the JPEG test pictures and gives the
# reference quality tables.
find_library(QC_LIBJPEG jpeg REQUIRED)
foreach(_t test_codec_jpeg test_codec_jpeg_peer test_codec_jpeg_rfc2435 test_codec_jpeg_rfc2435_peer test_rtp_batch)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE ${QC_LIBJPEG})
  endif()
endforeach()
