# Debian packages of the appliance root (`./tavo package`, or cpack in the
# build folder), one per install component:
#
#   module    tavo-vpnpassthrough: the module, what an integrator takes
#   platform  tavo-platform: the stand-ins of the platform with the web-API
#             host, its systemd units and the device's factory /etc files
#
# each with a -dbgsym package that holds the debug information stripped from
# it. Architecture is the compiler's target; Depends are what dpkg-shlibdeps
# finds the binaries linked against, the platform's own libraries as the
# module's dependency on the platform's package; every file below /etc is a
# conffile. The packages hold the same bytes when built again, from any folder
# (SOURCE_DATE_EPOCH: the last commit's time, cmake/cpack_project.cmake).
#
# What Debian's policy asks of them, as lintian checks it, comes from
# packaging/: the copyright file and the Debian changelog of each package
# (the -dbgsym ones point at their package's), the platform's maintainer
# scripts (the service's user, the settings folder's group, tmpfiles, the
# socket unit enabled and started, stopped on removal, its state purged), its ldconfig trigger and the shlibs and symbols of
# libtavocore.so.6 (the symbols file lists its ABI: tests/package checks it);
# each package's lintian overrides are those tavo_lintian_override declares.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the packages' Version is VERSION-RELEASE, the newest
# entry of packaging/changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TAVO_DEB_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_SOURCE_DIR}/packaging/changelog -SVersion
                OUTPUT_VARIABLE changelog_version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT changelog_version STREQUAL TAVO_DEB_VERSION)
  message(FATAL_ERROR "packaging/changelog is at ${changelog_version}, the packages at ${TAVO_DEB_VERSION}")
endif()
set(CPACK_PACKAGE_CONTACT "TAVO appliance developers <appliance@tavo.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The install rules lay out the whole root (usr/..., etc/...).
set(CPACK_PACKAGING_INSTALL_PREFIX /)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL module platform)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAVO_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# With the target's own tools: a cross build's binaries are foreign to the host's.
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the platform's libraries that the module links;
# no package owns them yet, so they give no Depends entry of their own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# A cross build's: the target's libraries in the sysroot, their packages in
# the dpkg database beside it (cmake/sysroot.sh).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSROOT)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
       ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
       ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  set(TAVO_DEB_ADMINDIR ${CMAKE_SYSROOT}.dpkg)
  if(NOT EXISTS ${TAVO_DEB_ADMINDIR}/status)
    message(FATAL_ERROR "no dpkg database of the sysroot (cmake/sysroot.sh): ${TAVO_DEB_ADMINDIR}")
  endif()
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_MODULE_PACKAGE_NAME tavo-vpnpassthrough)
set(CPACK_COMPONENT_MODULE_DESCRIPTION "VPN passthrough module of the appliance's web API
TAVO.Core.Security.VPNPassthrough.so: the PPTP, IPsec and L2TP passthrough
switches of each interface, served by the web-API host from /usr/lib/webapi.")
set(CPACK_COMPONENT_MODULE_DEPENDS platform)

set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME tavo-platform)
set(CPACK_COMPONENT_PLATFORM_DESCRIPTION "Appliance platform stand-ins and the web-API host
The core and network libraries, the web-API host (tavo-webapi, its HTTP
service and systemd units), the firewall-security script and the device's
factory files.")
# What the firewall script and the first start run, beside the libraries,
# and what makes the service's user (as debhelper's sysusers step depends).
set(CPACK_DEBIAN_PLATFORM_PACKAGE_DEPENDS
    "iptables, openssl, systemd | systemd-standalone-sysusers | systemd-sysusers")
set(TAVO_DEB_CONTROL_DIR ${CMAKE_BINARY_DIR}/deb-control)
# Dependents of libtavocore.so.6 need at least this release of the platform.
file(WRITE ${TAVO_DEB_CONTROL_DIR}/platform/shlibs
     "libtavocore 6 ${CPACK_DEBIAN_PLATFORM_PACKAGE_NAME} (>= ${TAVO_DEB_VERSION})\n")
# The conffiles are written by the script below from the files staged for
# the package.
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA
    ${TAVO_DEB_CONTROL_DIR}/platform/conffiles ${TAVO_DEB_CONTROL_DIR}/platform/shlibs)
foreach(control postinst prerm postrm triggers symbols)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${CPACK_DEBIAN_PLATFORM_PACKAGE_NAME}.${control}
                 ${TAVO_DEB_CONTROL_DIR}/platform/${control} COPYONLY)
  list(APPEND CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${TAVO_DEB_CONTROL_DIR}/platform/${control})
endforeach()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_conffiles.cmake
    ${CMAKE_CURRENT_LIST_DIR}/deb_comment.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake)
set(CPACK_TAVO_DEB_CONTROL_DIR ${TAVO_DEB_CONTROL_DIR})

# Each package's documents: the copyright file, the changelog and the
# lintian overrides, if any.
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
tavo_gzip(debian_changelog ${CMAKE_SOURCE_DIR}/packaging/changelog ${changelog})
tavo_lintian_override(platform package-name-doesnt-match-sonames "*"
  "the platform is one release: its libraries and the host that loads them go together")
tavo_lintian_override(platform package-contains-documentation-outside-usr-share-doc
  "[${TAVO_INSTALL_WWWDIR}/index.html]" "the management page the service serves, not documentation")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog}
          DESTINATION usr/share/doc/${package} COMPONENT ${component})
  tavo_lintian_override(${component} initial-upload-closes-no-bugs "*"
    "the appliance's own package, never uploaded to Debian: there is no bug of Debian's to close")
  get_property(overrides GLOBAL PROPERTY TAVO_LINTIAN_OVERRIDES_${component})
  if(overrides)
    list(JOIN overrides "" overrides)
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/${package}.lintian-overrides "${overrides}")
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${package}.lintian-overrides
            DESTINATION usr/share/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

include(CPack)
