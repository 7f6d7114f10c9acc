# Run by cpack once the packages are made, each rebuilt by dpkg-deb where it
# needs it (dpkg-deb takes every time from SOURCE_DATE_EPOCH):
#
# - a -dbgsym package: its md5sums naming the files as installed (CPack
#   writes the paths of its staging folder there, which also made the
#   packages differ from one build folder to the next), the debug files not
#   executable, and its documents those of its package (a link to that
#   package's folder, which it depends on, as debhelper makes it);
# - a package whose files lie below /usr/lib: without the maintainer scripts
#   CPack adds to call ldconfig. The platform's libraries have dpkg's
#   ldconfig trigger instead, and its own scripts call no ldconfig; the
#   module lies in no folder of the linker.

# Unpacks package $1 into folder $2.
function(tavo_deb_unpack package tree)
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${package}")
  endif()
endfunction()

# Makes package $2 of folder $1 again, and removes the folder.
function(tavo_deb_pack tree package)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot rebuild ${package}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endfunction()

function(tavo_deb_finish_dbgsym package tree)
  file(READ "${tree}/DEBIAN/md5sums" sums)
  string(REGEX REPLACE "  /[^\n]*/usr/lib/debug/" "  usr/lib/debug/" sums "${sums}")
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*.debug")
  foreach(debug_file IN LISTS debug_files)
    file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(STRINGS "${tree}/DEBIAN/control" name REGEX "^Package: ")
  string(REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" name "${name}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${name}" "${tree}/usr/share/doc/${name}-dbgsym" SYMBOLIC)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  if(package MATCHES "\\.ddeb$")
    tavo_deb_unpack("${package}" "${tree}")
    tavo_deb_finish_dbgsym("${package}" "${tree}")
    tavo_deb_pack("${tree}" "${package}")
    continue()
  endif()
  tavo_deb_unpack("${package}" "${tree}")
  set(changed OFF)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(STRINGS "${tree}/DEBIAN/${script}" calls REGEX "^[ \t]*ldconfig")
      if(calls)
        file(REMOVE "${tree}/DEBIAN/${script}")
        set(changed ON)
      endif()
    endif()
  endforeach()
  if(changed)
    tavo_deb_pack("${tree}" "${package}")
  else()
    file(REMOVE_RECURSE "${tree}")
  endif()
endforeach()
