# Codec libraries of the Windows build, cross-built from Debian's sources by
# scripts/win-codecs.sh (cached outside the tree; a second configure finds them at once):
#   qc::win_ffmpeg   libavcodec, libswscale, libswresample, libavutil (static)
#   qc::win_amrnb    opencore-amrnb (static)
option(QC_WIN_CODECS "Cross-build the codec libraries for the Windows build" ON)
if(NOT QC_WIN_CODECS)
  return()
endif()
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/win-codecs.sh
                OUTPUT_VARIABLE QC_WIN_CODECS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${QC_WIN_CODECS_PREFIX}/lib/libavcodec.a")
  message(FATAL_ERROR "scripts/win-codecs.sh failed (${_rc}); see its log under ~/.cache/quarel/win-codecs")
endif()
message(STATUS "Windows codecs: ${QC_WIN_CODECS_PREFIX}")

add_library(qc_win_ffmpeg INTERFACE)
target_include_directories(qc_win_ffmpeg SYSTEM INTERFACE ${QC_WIN_CODECS_PREFIX}/include)
target_link_libraries(qc_win_ffmpeg INTERFACE
  ${QC_WIN_CODECS_PREFIX}/lib/libavcodec.a ${QC_WIN_CODECS_PREFIX}/lib/libswscale.a
  ${QC_WIN_CODECS_PREFIX}/lib/libswresample.a ${QC_WIN_CODECS_PREFIX}/lib/libavutil.a bcrypt)
add_library(qc::win_ffmpeg ALIAS qc_win_ffmpeg)

add_library(qc_win_amrnb INTERFACE)
target_include_directories(qc_win_amrnb SYSTEM INTERFACE ${QC_WIN_CODECS_PREFIX}/include)
target_link_libraries(qc_win_amrnb INTERFACE ${QC_WIN_CODECS_PREFIX}/lib/libopencore-amrnb.a)
add_library(qc::win_amrnb ALIAS qc_win_amrnb)
