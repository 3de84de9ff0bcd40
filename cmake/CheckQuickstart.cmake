# The README's quick start is examples/quickstart.c as it stands, and prints what
# the README says it prints, twice in a row on the same directory (a reader runs it
# again). Run by CTest as
#   cmake -DREADME=<README.md> -DSOURCE=<quickstart.c> -DPROGRAM=<binary> -DWORK=<dir> -P CheckQuickstart.cmake
# Fails when the README's code block differs from the file, when either run fails,
# or when either run's output differs from the README's block after "It prints:".
foreach(variable README SOURCE PROGRAM WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckQuickstart.cmake needs -D${variable}=...")
  endif()
endforeach()

file(READ "${README}" readme)
file(READ "${SOURCE}" source)

set(begin_marker "<!-- quickstart: examples/quickstart.c -->\n```c\n")
set(end_marker "```\n<!-- end of quickstart -->")
string(FIND "${readme}" "${begin_marker}" begin)
string(FIND "${readme}" "${end_marker}" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "README.md has no quick start block between \"<!-- quickstart: examples/quickstart.c -->\" and \"<!-- end of quickstart -->\"")
endif()
string(LENGTH "${begin_marker}" begin_length)
math(EXPR code_start "${begin} + ${begin_length}")
math(EXPR code_length "${end} - ${code_start}")
string(SUBSTRING "${readme}" ${code_start} ${code_length} readme_code)
if(NOT readme_code STREQUAL source)
  message(FATAL_ERROR "the README's quick start differs from examples/quickstart.c: copy the file into the block")
endif()

# The output block: the first fenced block after the quick start that follows "It prints:".
string(SUBSTRING "${readme}" ${end} -1 after_code)
string(FIND "${after_code}" "It prints:\n\n```\n" prints)
if(prints EQUAL -1)
  message(FATAL_ERROR "README.md has no \"It prints:\" block after the quick start")
endif()
string(LENGTH "It prints:\n\n```\n" prints_length)
math(EXPR output_start "${prints} + ${prints_length}")
string(SUBSTRING "${after_code}" ${output_start} -1 output_rest)
string(FIND "${output_rest}" "```" output_end)
string(SUBSTRING "${output_rest}" 0 ${output_end} expected_output)

file(REMOVE_RECURSE "${WORK}")
foreach(run first second)
  execute_process(COMMAND "${PROGRAM}" "${WORK}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the quick start's ${run} run failed (${result}):\n${output}${errors}")
  endif()
  if(NOT output STREQUAL expected_output)
    message(FATAL_ERROR "the quick start's ${run} run printed\n${output}\nbut the README says it prints\n${expected_output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
