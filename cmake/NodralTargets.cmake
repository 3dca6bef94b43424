# Compile options shared by every kernel-side target (drivers and the
# declarations they include): no exceptions, no RTTI, no C++ standard library.
add_library(nodral_kernel_options INTERFACE)
target_compile_options(nodral_kernel_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -nostdinc++ -fno-threadsafe-statics>)
target_include_directories(nodral_kernel_options INTERFACE ${PROJECT_SOURCE_DIR})

# User-mode targets: C++20 with the standard library.
add_library(nodral_user_options INTERFACE)
target_include_directories(nodral_user_options INTERFACE ${PROJECT_SOURCE_DIR})

# nodral_kernel_library(name sources...): a static library of kernel code.
# The kernel options apply to its own sources only; user-mode code that links
# it (tests, the model, benchmarks) keeps the standard library.
function(nodral_kernel_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PRIVATE nodral_kernel_options)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# nodral_test(name LABEL label SOURCES ... LIBS ...): one GoogleTest binary;
# every test in it carries the component label.
function(nodral_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE nodral_user_options ${T_LIBS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
