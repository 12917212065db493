# Tests of the Windows build run under wine through scripts/wine-run (the cross-compiling
# emulator). Every test needs the prefix's wineserver; the cleanup fixture ends it and wine's
# services once the last test is done, so nothing stays running after ctest.
set(QC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME wine_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run ${QC_WINEPREFIX} --stop)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

# Linux programs that some tests run beside wine (the server, the audio client) come from the
# default preset's build, which test.sh makes first. Those tests carry the label linux_build and
# are skipped, saying why, on a tree without it.
set(QC_LINUX_BUILD ${PROJECT_SOURCE_DIR}/build/default)

# Programs and DLLs link the GCC runtime, winpthread and the codecs statically.
add_test(NAME windows_system_dlls_only COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-system-dlls ${CMAKE_BINARY_DIR})

# A display (Xvfb) and a sound card (PulseAudio: a null sink whose monitor is the default
# source, a 1 kHz sine into it as the microphone) for the tests that need them: such a test
# declares FIXTURES_REQUIRED "wine;display" or "wine;audio". scripts/wine-run passes their
# addresses to every program it starts. The display also comes up before any wine program of
# the test run and goes after the last: the prefix's desktop process is started once, by
# whichever program comes first (COM start-up alone makes a window), and a desktop started
# without the display has none, so a later program fails to create a window or crashes in a
# video renderer. The build's test discovery runs the programs before that, without the display:
# scripts/wine-run ends such a session when the first program of the test run comes.
set(QC_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
foreach(_fx xvfb:display:wine pulse:audio)
  string(REPLACE ":" ";" _fx ${_fx})
  list(POP_FRONT _fx _what)
  add_test(NAME ${_what}_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-fixture ${QC_FIXTURE_DIR} start ${_what})
  add_test(NAME ${_what}_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-fixture ${QC_FIXTURE_DIR} stop ${_what})
  set_tests_properties(${_what}_start PROPERTIES FIXTURES_SETUP "${_fx}" TIMEOUT 60)
  set_tests_properties(${_what}_stop PROPERTIES FIXTURES_CLEANUP "${_fx}" TIMEOUT 60)
endforeach()
# The display goes after the wineserver.
set_tests_properties(xvfb_stop PROPERTIES DEPENDS wine_stop)
