# Build rules shared by every top-level directory.
#
# fernwick_package(<dir> DEPS <targets...>) makes one library, fernwick_<dir>, from every .cpp below the
# directory except tests, and one test executable, <dir>_test, from every *_test.cpp below it. Tests are
# registered with ctest one by one so that ctest -j runs them in parallel, each in its own process.
# END_TO_END <gtest filter> names the tests that run the whole daemon: ctest counts each as two processors.

# Warnings are errors in fernwick's own code (never in the libraries it uses). One -Wextra warning stays off:
# g++ 12 reports missing field initializers also for designated initializers, which leave members at their
# defaults on purpose. clang++ adds the capability analysis, so that a member read without its lock fails
# the build.
option(FERNWICK_WERROR "Treat warnings in fernwick's own code as errors" ON)
set(FERNWICK_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
                      -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND FERNWICK_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(FERNWICK_WERROR)
  list(APPEND FERNWICK_WARNINGS -Werror)
  # g++ 12 at -O2 follows inlined std::optional and std::variant moves far enough to report members that
  # are always set as used uninitialized, and inlined std::string concatenations far enough to report their
  # copies as out of bounds; the optimized build keeps those as warnings only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND FERNWICK_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>
                                  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=uninitialized>
                                  $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds>)
  endif()
endif()

# A unity build compiles several sources as one; g++ then takes types of a source's anonymous namespace in
# its classes for types of a header's, which the warning is about.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND FERNWICK_WARNINGS -Wno-subobject-linkage)
endif()

if(FERNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Position-independent programs would have the loader relocate the sanitizers' metadata, millions of
  # addresses, at every start, which doubles the start of each test process and of each daemon they run.
  add_link_options(-fsanitize=address,undefined -no-pie)
  add_compile_definitions(FERNWICK_SANITIZED=1)
endif()

if(FERNWICK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(FERNWICK_SANITIZED=1)
endif()

function(fernwick_package dir)
  cmake_parse_arguments(PKG "" "END_TO_END" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "/testdata/")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "/main/main\\.cpp$")
      # an executable's entry point; linked by the directory's own rules
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(lib fernwick_${dir})
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${lib} PRIVATE ${FERNWICK_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${PKG_DEPS})
  else()
    # Nothing built here yet: headers only.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${PKG_DEPS})
  endif()

  if(FERNWICK_TESTS AND NOT FERNWICK_FUZZ AND test_sources)
    add_executable(${dir}_test ${test_sources})
    target_compile_options(${dir}_test PRIVATE ${FERNWICK_WARNINGS})
    target_link_libraries(${dir}_test PRIVATE ${lib} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Every test source parses gtest and gmock, which costs more than many a test itself.
    target_precompile_headers(${dir}_test PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
    if(FERNWICK_SANITIZE)
      # The test code itself gains little from the optimizer and full debug information under the
      # sanitizers, while compiling it with them takes about twice as long; the code under test keeps both.
      target_compile_options(${dir}_test PRIVATE -O0 -g1)
    endif()
    # Each test bounds its own waits; this limit only ends one that hangs, and lies above what the longest
    # end-to-end tests (hundreds of containers started and removed) take on a busy host.
    if(PKG_END_TO_END)
      # A test of the whole daemon keeps more than one core busy (its pipeline threads, its collector, often
      # an engine and its containers): counted as two, ctest -j runs no more of them at once than the cores
      # carry, where eight at once left each too little of a busy host for its waits.
      gtest_discover_tests(${dir}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "${PKG_END_TO_END}" PROPERTIES TIMEOUT 900 PROCESSORS 2)
      gtest_discover_tests(${dir}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "-${PKG_END_TO_END}" PROPERTIES TIMEOUT 900)
    else()
      gtest_discover_tests(${dir}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 900)
    endif()
  endif()
endfunction()

# Every fernwick library defined so far, highest layer first, for programs that may use any of them.
function(fernwick_all_libraries out)
  set(libs "")
  foreach(lib fernwick_testing fernwick_cmd fernwick_environment fernwick_diagnostics fernwick_pipeline
              fernwick_configuration fernwick_core)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
