# Writes the header naming the source revision a build is made from:
#   #define QS_COMPANION_SOURCE_COMMIT "<git HEAD of SOURCE_DIR>"
# (40 "0" when SOURCE_DIR is no git checkout). Run at every build, so a commit
# or pull shows in the next build; OUTPUT is rewritten only when its content
# changes, so a build with nothing new compiles nothing again.
#
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE -P source_commit.cmake
cmake_policy(VERSION 3.25)
find_program(git_program git)
set(commit "")
if(git_program)
  execute_process(COMMAND ${git_program} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(commit "")
  endif()
endif()
if(NOT commit MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 commit)
endif()
set(text "#define QS_COMPANION_SOURCE_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  get_filename_component(dir ${OUTPUT} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${OUTPUT}.new "${text}")
  file(RENAME ${OUTPUT}.new ${OUTPUT})
endif()
