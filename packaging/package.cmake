# Installation in the layout of the Debian package (debian/ builds it with
# debhelper from this install):
#   /usr/lib/kvx-tcp-server/KvxTCPServer    the program; /usr/sbin links it
#   /usr/bin/kvx-send, kvx-monitor,         the tools
#   kvx-stream, kvx-collect
#   /etc/kavero/KvxTCPConfig.xml            the configuration template
#   /lib/systemd/system/KaveroTCPIP.service the unit
#   /usr/share/man/man1, man8               the manual pages
# The links that let the program find its configuration and working tree
# beside itself are debian/kvx-tcp-server.links.
include(GNUInstallDirs)
set(KVX_CONFIG_DIR /etc/kavero CACHE PATH "Where the configuration goes")
set(KVX_STATE_DIR /var/lib/kavero CACHE PATH "Where the working tree goes")
set(KVX_UNIT_DIR /lib/systemd/system CACHE PATH "Where the unit goes")
set(KVX_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/kvx-tcp-server)
if(CMAKE_INSTALL_LIBDIR MATCHES "/")
  # A multiarch libdir (lib/x86_64-linux-gnu): the program is no library.
  set(KVX_PROGRAM_DIR lib/kvx-tcp-server)
endif()

install(TARGETS KvxTCPServer DESTINATION ${KVX_PROGRAM_DIR})
install(TARGETS kvx-send kvx-monitor kvx-stream kvx-collect
  DESTINATION ${CMAKE_INSTALL_BINDIR})

# The template and the unit, written by the program's own code.
add_executable(kvx_package_files ${PROJECT_SOURCE_DIR}/packaging/package_files.cpp)
target_link_libraries(kvx_package_files PRIVATE kvx_service)
set(kvx_packaged ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${kvx_packaged}/KvxTCPConfig.xml ${kvx_packaged}/KaveroTCPIP.service
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kvx_packaged}
  COMMAND kvx_package_files ${kvx_packaged}/KvxTCPConfig.xml
          ${kvx_packaged}/KaveroTCPIP.service ${KVX_STATE_DIR}/
          ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/KvxTCPServer kavero
  DEPENDS kvx_package_files
  COMMENT "Writing the packaged configuration template and unit")
add_custom_target(kvx_packaged_files ALL DEPENDS
  ${kvx_packaged}/KvxTCPConfig.xml ${kvx_packaged}/KaveroTCPIP.service)
install(FILES ${kvx_packaged}/KvxTCPConfig.xml DESTINATION ${KVX_CONFIG_DIR})
install(FILES ${kvx_packaged}/KaveroTCPIP.service DESTINATION ${KVX_UNIT_DIR})

# Manual pages, one scdoc source each in docs/man/<name>.<section>.scd.
find_program(KVX_SCDOC scdoc)
if(KVX_SCDOC)
  file(GLOB kvx_man_sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
  set(kvx_man_pages)
  foreach(source ${kvx_man_sources})
    get_filename_component(page ${source} NAME_WLE)  # KvxTCPServer.8
    string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
    set(out ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${KVX_SCDOC} ${source} ${out}
      DEPENDS ${source} VERBATIM)
    list(APPEND kvx_man_pages ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(kvx_man_pages ALL DEPENDS ${kvx_man_pages})
else()
  message(STATUS "scdoc not found: no manual pages")
endif()
