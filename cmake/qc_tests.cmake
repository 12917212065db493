# qc_test_glob(<pattern> <libs...>): every file in the calling folder that matches the pattern
# becomes one GoogleTest binary linked with the given libraries. The Windows build takes only
# the names the folder lists in QC_WIN_TESTS (tests that need no Linux-only facility) and runs
# them under wine.
function(qc_test_glob pattern)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    if(WIN32 AND NOT _name IN_LIST QC_WIN_TESTS)
      continue()
    endif()
    add_executable(${_name} ${_src})
    target_link_libraries(${_name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${_name} PRIVATE QC_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QC_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(WIN32)
      gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine)
    else()
      gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# qc_test_dir(<libs...>): every test_*.cpp in the calling folder, linked with the libraries.
function(qc_test_dir)
  qc_test_glob("test_*.cpp" ${ARGN})
endfunction()

# Every *.cmake file in the calling folder, for tests that need more than a plain binary
# (process tests, peers, fuzzers, benchmarks).
macro(qc_test_extras)
  set(_extras "")
  if(NOT WIN32)   # process tests and peers run the Linux programs
    file(GLOB _extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  endif()
  foreach(_x ${_extras})
    include(${_x})
  endforeach()
endmacro()
