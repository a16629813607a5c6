# The four values of every program's version line. They are fixed once per
# configured build so that every program of one build reports the same.
set(VD_RELEASE "${PROJECT_VERSION}" CACHE STRING "Release shown in version lines")
# The oldest release whose job queue this build converts (vddbconvert):
# this one while the queue has had one format.
set(VD_PREVIOUS_RELEASE "${VD_RELEASE}" CACHE STRING "Oldest release whose job queue vddbconvert converts")
if(NOT DEFINED VD_BUILD_TAG)
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short=8 HEAD
                  OUTPUT_VARIABLE _vd_tag OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _vd_tag_rc)
  if(NOT _vd_tag_rc EQUAL 0 OR _vd_tag STREQUAL "")
    set(_vd_tag "local")
  endif()
  set(VD_BUILD_TAG "vd-${_vd_tag}" CACHE STRING "Build tag shown in version lines")
endif()
if(NOT DEFINED VD_BUILD_DATE)
  string(TIMESTAMP _vd_date "%Y/%m/%d" UTC)
  set(VD_BUILD_DATE "${_vd_date}" CACHE STRING "Build date shown in version lines")
endif()
set(VD_BUILD_PLATFORM "${CMAKE_SYSTEM_PROCESSOR}_${CMAKE_SYSTEM_NAME}" CACHE STRING "Build platform shown in version lines")
string(TOLOWER "${VD_BUILD_PLATFORM}" VD_BUILD_PLATFORM)
