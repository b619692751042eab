# Precompiled headers (QN_PCH, off by default). An object's parse is mostly
# the standard library (about four fifths of a test object's preprocessed
# lines), the logging headers (spdlog and fmt, through platform/Log.h) and, in
# the tests, GoogleTest: with QN_PCH each is parsed once per build folder
# instead of once per object. One header set serves the libraries and one the
# test programs, each built once and reused by the targets whose compile flags
# match (GCC takes a precompiled header only when they do and parses the
# headers themselves otherwise). The libraries and programs built with -fPIC
# (the file-manager ones, and those of Qt) build their own or none. The
# compiler cache keeps working with them: see the launcher at the end.
# Off by default: measured object by object (each compiled with and without
# at the same time, on two cores of a loaded machine) it saved the parse but
# lost as much in loading the header image (100-250 MB) and in the code
# generation of everything it brings into each object; see README.
option(QN_PCH "Precompile the standard library, logging and test framework headers" OFF)

set(QN_PCH_STD
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <stdexcept> <string> <string_view> <system_error> <thread> <utility> <vector>)
set(QN_PCH_LIB ${QN_PCH_STD} <spdlog/spdlog.h>)
set(QN_PCH_TEST ${QN_PCH_LIB} <cstdlib> <fstream> <future> <gtest/gtest.h>)
set(QN_PCH_QT <QApplication> <QLabel> <QLineEdit> <QPointer> <QPushButton> <QTimer> <QVBoxLayout> <QWidget>)

# The C++ headers only: a target's C sources get none.
function(qn_pch_cxx out)
  set(list "")
  foreach(h ${ARGN})
    list(APPEND list "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

# qn_pch(TARGET HEADERS...) precompiles those headers for TARGET;
# qn_pch_reuse(TARGET FROM) gives TARGET the precompiled header of FROM.
function(qn_pch target)
  if(QN_PCH AND TARGET ${target})
    qn_pch_cxx(headers ${ARGN})
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()
function(qn_pch_reuse target from)
  if(QN_PCH AND TARGET ${target} AND TARGET ${from})
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# A compiler cache takes an object built with a precompiled header only with
# "pch_defines,time_macros" in its sloppiness: the launcher passes them to it
# (with what its own configuration already has), so that every build folder
# configured with ccache as the launcher keeps hitting the cache. Its inode
# cache keeps the hash of each header file between compilations: without it
# every hit hashes the precompiled header (100-250 MB) anew, about 8 s at a
# load of 30 where a hit otherwise takes under 2.
if(QN_PCH)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(launcher MATCHES "ccache$")
      execute_process(COMMAND ${launcher} -k sloppiness OUTPUT_VARIABLE qn_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      string(REGEX REPLACE "[ ]+" "" qn_sloppiness "${qn_sloppiness}")
      foreach(item pch_defines time_macros)
        if(NOT ",${qn_sloppiness}," MATCHES ",${item},")
          string(APPEND qn_sloppiness ",${item}")
        endif()
      endforeach()
      string(REGEX REPLACE "^," "" qn_sloppiness "${qn_sloppiness}")
      set(CMAKE_${lang}_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=${qn_sloppiness};CCACHE_INODECACHE=true;${launcher}")
    endif()
  endforeach()
endif()
