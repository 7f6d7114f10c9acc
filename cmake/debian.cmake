# What the build takes from Debian: the name of the architecture the
# compiler builds for (TAVO_DEB_ARCH, the packages' Architecture) and the
# distribution's hardening flags, as dpkg-buildflags gives them for that
# architecture with every hardening feature on: _FORTIFY_SOURCE, the stack
# protector, format-string errors, relro and bind-now. Its -g, -O and
# prefix maps are left to the build type and to the top CMakeLists.txt.
# _FORTIFY_SOURCE needs optimization, and the sanitizers check those calls
# themselves (their interceptors miss the fortified ones): neither a build
# without optimization nor a sanitizer build takes it.

function(tavo_debian_architecture out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND dpkg-architecture -t${triplet} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR arch STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture cannot name the architecture of ${triplet}")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

# The flags of dpkg-buildflags' variable NAME into out, as a list, without
# those the build sets itself.
function(tavo_debian_flags out name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${TAVO_DEB_ARCH}
                          DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get ${name}
                  OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags cannot give ${name}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O.*|f(file|debug|macro)-prefix-map=.*|Wdate-time)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

tavo_debian_architecture(TAVO_DEB_ARCH)

tavo_debian_flags(tavo_cppflags CPPFLAGS)
tavo_debian_flags(tavo_cflags CFLAGS)
tavo_debian_flags(tavo_cxxflags CXXFLAGS)
tavo_debian_flags(tavo_ldflags LDFLAGS)
if(TAVO_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(FILTER tavo_cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
endif()
message(STATUS "Debian's hardening flags: ${tavo_cppflags} ${tavo_cflags} ${tavo_cxxflags} ${tavo_ldflags}")
add_compile_options(${tavo_cppflags})
list(TRANSFORM tavo_cflags REPLACE ".+" "$<$<COMPILE_LANGUAGE:C>:\\0>")
list(TRANSFORM tavo_cxxflags REPLACE ".+" "$<$<COMPILE_LANGUAGE:CXX>:\\0>")
add_compile_options(${tavo_cflags} ${tavo_cxxflags})
add_link_options(${tavo_ldflags})

# tavo_gzip(TARGET SOURCE OUTPUT): OUTPUT made from SOURCE by gzip -9n (no
# name or time in it, as Debian's documents are compressed), by TARGET,
# which the default build makes.
function(tavo_gzip target source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c '${source}' >'${output}'"
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# tavo_lintian_override(COMPONENT TAG CONTEXT REASON): a lintian tag the
# component's package carries on purpose, with the reason lintian shows
# beside it; cmake/packaging.cmake writes each package's overrides file.
# Declared beside what draws the tag, so that it goes with it.
function(tavo_lintian_override component tag context reason)
  set_property(GLOBAL APPEND PROPERTY TAVO_LINTIAN_OVERRIDES_${component}
               "# ${reason}\n${tag} ${context}\n")
endfunction()
