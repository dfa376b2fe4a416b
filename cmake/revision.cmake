# Writes OUT, a header that defines DR_REVISION as the git revision of SOURCE_DIR ("unknown"
# outside a git checkout), and leaves it untouched while the revision stays the same, so that a
# build that changed nothing else rebuilds nothing. Run at every build: cmake -DSOURCE_DIR=...
# -DOUT=... -P revision.cmake
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE failed)
if(failed OR NOT revision)
  set(revision unknown)
endif()
set(text "// Made by cmake/revision.cmake at build time.\n#define DR_REVISION \"${revision}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
