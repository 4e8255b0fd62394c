# Build identity constants: version number, build number, build date and source revision.
# The revision comes from git at configure time when the sources are a git checkout.
set(QF_BUILD_NUMBER "1" CACHE STRING "Build number written into the version texts")

set(QF_REVISION "0000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE qf_git_rev
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE qf_git_result)
  if(qf_git_result EQUAL 0 AND qf_git_rev)
    set(QF_REVISION "${qf_git_rev}")
  endif()
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/qfBuildInfo.h.in
               ${CMAKE_BINARY_DIR}/generated/lattix/qfBuildInfo.h @ONLY)
