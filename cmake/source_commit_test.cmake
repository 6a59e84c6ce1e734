# The build-time source revision of source_commit.cmake, in a git repository
# of its own under WORK: the header names HEAD; a run with nothing new leaves
# the header untouched (same content, same modification time); a new commit
# is named by the next run; a folder that is no checkout names 40 "0".
cmake_policy(VERSION 3.25)
set(module ${CMAKE_CURRENT_LIST_DIR}/source_commit.cmake)
find_program(git_program git REQUIRED)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/repo ${WORK}/plain)
set(header ${WORK}/out/qscompanion_source_commit.h)

function(git)
  execute_process(COMMAND ${git_program} -c user.name=t -c user.email=t@t -c commit.gpgsign=false ${ARGN}
                  WORKING_DIRECTORY ${WORK}/repo RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

function(head out)
  execute_process(COMMAND ${git_program} rev-parse HEAD WORKING_DIRECTORY ${WORK}/repo
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} ${commit} PARENT_SCOPE)
endfunction()

function(generate dir)
  # WORK may lie inside another checkout (the build folder's): git looks no
  # further up than WORK.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_CEILING_DIRECTORIES=${WORK}
                          ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -DOUTPUT=${header} -P ${module}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "source_commit.cmake failed")
  endif()
endfunction()

function(expect_names commit what)
  file(READ ${header} text)
  if(NOT text STREQUAL "#define QS_COMPANION_SOURCE_COMMIT \"${commit}\"\n")
    message(SEND_ERROR "${what}: the header says ${text}, want ${commit}")
  endif()
endfunction()

git(init -q)
file(WRITE ${WORK}/repo/a "1\n")
git(add a)
git(commit -q -m first)
head(first)
generate(${WORK}/repo)
expect_names(${first} "first build")

# Nothing new: the header keeps its content and its time, so nothing that
# includes it is compiled again. Its time is set back first, so an unchanged
# time cannot be the clock's coarseness.
execute_process(COMMAND touch -d "2001-01-01 00:00:00" ${header})
file(TIMESTAMP ${header} before "%s")
generate(${WORK}/repo)
file(TIMESTAMP ${header} after "%s")
if(NOT before STREQUAL after)
  message(SEND_ERROR "an unchanged revision rewrote the header (${before} -> ${after})")
endif()
expect_names(${first} "second build")

file(WRITE ${WORK}/repo/a "2\n")
git(commit -q -a -m second)
head(second)
if(second STREQUAL first)
  message(FATAL_ERROR "the second commit has the first one's name")
endif()
generate(${WORK}/repo)
expect_names(${second} "build after a commit")

string(REPEAT "0" 40 zeros)
generate(${WORK}/plain)
expect_names(${zeros} "no checkout")
file(REMOVE_RECURSE ${WORK})
