# Run by cpack once the files of every package are staged, before it strips
# them: the .comment section of each ELF file removed, the names and
# versions of the compilers that made its objects, which nothing on the
# appliance reads. The build ID stays, and with it the debug files' names.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}/*")
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment "${file}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${CPACK_OBJCOPY_EXECUTABLE} cannot remove .comment from ${file}")
    endif()
  endforeach()
endforeach()
