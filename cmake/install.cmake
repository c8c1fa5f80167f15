# What `cmake --install` puts where: the program, its manual pages, the bash
# completion, and the daemon's example configuration and systemd units.
include(GNUInstallDirs)

# Relative to the prefix unless absolute; systemd also searches
# /usr/local/lib/systemd/system, so a /usr/local install works as it is.
set(TAVRO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Directory for the systemd unit files")

install(TARGETS tavro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/tavro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/tavrod.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES packaging/bash-completion/tavro DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The daemon's files under packaging/, whichever exist. The example stays
# with the documentation: installing it as /etc/tavrod.conf would serve
# modules nobody asked for.
file(GLOB_RECURSE tavro_unit_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/*.service
     ${CMAKE_SOURCE_DIR}/packaging/*.socket)
file(GLOB_RECURSE tavro_example_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/*.conf
     ${CMAKE_SOURCE_DIR}/packaging/*.conf.example)
if(tavro_unit_files)
  install(FILES ${tavro_unit_files} DESTINATION ${TAVRO_SYSTEMD_UNIT_DIR})
endif()
if(tavro_example_files)
  install(FILES ${tavro_example_files} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
