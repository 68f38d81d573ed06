# Build speed: compiler cache, linker, debug information and shared
# precompiled headers. None of it changes what is built, only how fast.

option(ORVANE_CCACHE "Compile through ccache when it is installed" ON)
option(ORVANE_PCH "Share precompiled headers between the targets" ON)

# ccache keeps its cache under the user's cache folder (its default). Paths
# below the source folder are made relative and the working folder is left
# out of the key, so another checkout of the same sources (a worktree, a CI
# clone) hits the same entries. The sloppiness settings are what ccache needs
# to cache compilations that use a precompiled header.
find_program(ORVANE_CCACHE_PROGRAM ccache)
if(ORVANE_CCACHE AND ORVANE_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_orvane_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_MAXSIZE=20G
      ${ORVANE_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_orvane_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_orvane_launcher})
  message(STATUS "compiler cache: ${ORVANE_CCACHE_PROGRAM}")
endif()

# lld links the sanitized test programs several times faster than ld.bfd.
find_program(ORVANE_LLD ld.lld)
if(ORVANE_LLD)
  add_link_options(-fuse-ld=lld)
  message(STATUS "linker: lld")
endif()

# orvane_use_shared_pch(): give every C++ library and program of the project
# (below the calling folder) one of the two shared precompiled headers: the
# test programs the one with GoogleTest, the rest the plain one. The Qt helper
# has its own (its targets are compiled with Qt's definitions). Shared
# libraries are compiled with -fPIC and keep to plain headers.
function(_orvane_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _orvane_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(orvane_use_shared_pch)
  if(NOT ORVANE_PCH)
    return()
  endif()
  _orvane_collect_targets(${PROJECT_SOURCE_DIR} all)

  # The headers are named relative to the source folder (and found through
  # it as an include folder), so the generated header that includes them
  # reads the same in every checkout and the compiler cache can share it.
  add_library(orvane_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(orvane_pch PRIVATE nlohmann_json::nlohmann_json tl::expected)
  target_include_directories(orvane_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(orvane_pch PRIVATE <cmake/pch.h>)
  if(ORVANE_BUILD_TESTS)
    add_library(orvane_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(orvane_test_pch PRIVATE nlohmann_json::nlohmann_json tl::expected GTest::gmock GTest::gtest)
    target_include_directories(orvane_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_precompile_headers(orvane_test_pch PRIVATE <cmake/pch_test.h>)
  endif()

  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(srcdir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    if(NOT sources)
      continue()  # C only (the LevelDB dump tool)
    endif()
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR})
    if(srcdir MATCHES "/helper$")
      target_precompile_headers(${t} PRIVATE <QtCore> <QtNetwork> <QtSql> <QtWebSockets>
        <cmake/pch.h>)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(ORVANE_BUILD_TESTS AND links MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM orvane_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM orvane_pch)
    endif()
  endforeach()
endfunction()
