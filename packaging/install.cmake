# What `cmake --install` puts in place: the binary, the migrations (beside which the service
# runs), the systemd unit and a settings file to start from. The unit names the installed
# paths: its /usr/local paths are replaced by the prefix of the install run, so that
# `cmake --install <build> --prefix <dir>` gives a unit that runs <dir>/bin/korvane.
include(GNUInstallDirs)
set(KORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd unit goes, relative to the install prefix (or absolute)")

install(TARGETS korvane RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${korvane_SOURCE_DIR}/migrations/"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/korvane/migrations" FILES_MATCHING PATTERN "*.sql")
install(FILES "${korvane_SOURCE_DIR}/packaging/korvane.env"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/korvane")

set(korvane_unit_out "${CMAKE_BINARY_DIR}/packaging/korvane.service")
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(datadir \"${CMAKE_INSTALL_DATADIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  if(NOT IS_ABSOLUTE \"\${datadir}\")
    set(datadir \"\${CMAKE_INSTALL_PREFIX}/\${datadir}\")
  endif()
  file(READ \"${korvane_SOURCE_DIR}/packaging/korvane.service\" unit)
  string(REPLACE \"/usr/local/bin/korvane\" \"\${bindir}/korvane\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/share/korvane\" \"\${datadir}/korvane\" unit \"\${unit}\")
  file(WRITE \"${korvane_unit_out}\" \"\${unit}\")
")
install(FILES "${korvane_unit_out}" DESTINATION "${KORVANE_SYSTEMD_UNIT_DIR}")
