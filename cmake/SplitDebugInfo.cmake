# Install-time step for the installed library QV_LIBRARY: its debug information
# moves into .debug/<name>.debug beside it, where gdb looks for the file that the
# library's debug link names, and the library keeps only what loading needs.
# Without objcopy (QV_OBJCOPY empty) the library stays as linked.
if(NOT QV_OBJCOPY)
  message(WARNING "objcopy not found: ${QV_LIBRARY} keeps its debug information")
  return()
endif()
get_filename_component(qv_dir "${QV_LIBRARY}" DIRECTORY)
get_filename_component(qv_name "${QV_LIBRARY}" NAME)
set(qv_debug_file "${qv_dir}/.debug/${qv_name}.debug")
message(STATUS "Installing: ${qv_debug_file}")
file(MAKE_DIRECTORY "${qv_dir}/.debug")
execute_process(COMMAND "${QV_OBJCOPY}" --only-keep-debug "${QV_LIBRARY}" "${qv_debug_file}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${QV_OBJCOPY}" --strip-unneeded "--add-gnu-debuglink=${qv_debug_file}"
  "${QV_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)
# Debug information is data, not a program.
file(CHMOD "${qv_debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${qv_debug_file}")
