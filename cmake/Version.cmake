# The one version of the agent. The project version below is the base; in a git checkout
# `git describe` refines it:
#   HEAD tagged v1.2.3              -> 1.2.3
#   N commits after the tag v1.2.3  -> 1.2.3+N.g<hash>  (sorts after 1.2.3, before 1.2.4)
#   no release tag yet              -> <project version>+g<hash>
# Outside a checkout (a source tarball) the project version stands alone. Setting ORWEN_VERSION
# on the command line (-DORWEN_VERSION=1.2.4) overrides all of it; the package test does that to
# build an upgrade. ORWEN_VERSION_SUFFIX lets a test build mark itself; release builds and the
# package leave it empty.
set(ORWEN_VERSION_SUFFIX "" CACHE STRING "Appended to the version, for test builds only")

function(orwen_describe_version out)
  set(version "${PROJECT_VERSION}")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --tags --long --match "v[0-9]*"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE described_rc ERROR_QUIET)
    # A new commit or checkout changes the version: re-run the configuration when HEAD, the
    # branch it names or the packed references move, not only when a CMake file changes.
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(ref HEAD ${branch} packed-refs)
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-path "${ref}"
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE ref_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(ref_file AND EXISTS "${ref_file}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     "${ref_file}")
      endif()
    endforeach()
    if(described_rc EQUAL 0 AND described MATCHES "^v(.+)-([0-9]+)-g([0-9a-f]+)$")
      set(version "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_2 EQUAL 0)
        set(version "${version}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
      endif()
    else()
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE hash_rc ERROR_QUIET)
      if(hash_rc EQUAL 0 AND hash)
        set(version "${version}+g${hash}")
      endif()
    endif()
  endif()
  set(${out} "${version}${ORWEN_VERSION_SUFFIX}" PARENT_SCOPE)
endfunction()

if(NOT ORWEN_VERSION)
  orwen_describe_version(ORWEN_VERSION)
endif()
message(STATUS "orwen-agent version ${ORWEN_VERSION}")
