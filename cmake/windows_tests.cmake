# Tests of the Windows build run under wine through scripts/wine-run (the cross-compiling
# emulator). Every test needs the prefix's wineserver; the cleanup fixture ends it and wine's
# services once the last test is done, so nothing stays running after ctest.
set(QC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME wine_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run ${QC_WINEPREFIX} --stop)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
