# Precompiled headers (QN_PCH). Most of an object's parse is the standard
# library, the logging headers (spdlog and fmt, through platform/Log.h) and, in
# the tests, GoogleTest: each is parsed once per build folder instead of once
# per object. One header set serves the libraries and one the test programs,
# each built once and reused by the targets whose compile flags match
# (GCC takes a precompiled header only when they do and parses the headers
# themselves otherwise). The libraries and programs built with -fPIC (the
# file-manager ones, and those of Qt) build their own or none. The compiler
# cache keeps working with them when told to hash the header's defines loosely
# (CCACHE_SLOPPINESS=pch_defines,time_macros, as scripts/test and scripts/build
# set it).
option(QN_PCH "Precompile the standard library, logging and test framework headers" ON)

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
