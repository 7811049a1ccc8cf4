# The Debian package (`make deb`, CPack's DEB generator): the service in /usr/bin, its user units
# in /usr/lib/systemd/user (the texts `-install` writes), and the
# README. A build with the PIN dialog makes the package oskel-cindermoor-sign, which also needs a
# PIN-entry program; the two replace each other. Enabling the socket stays the user's choice:
#   systemctl --user enable --now oskel-cindermoor.socket
if(NOT OSKEL_LOGIN_ITEM STREQUAL "systemd")
  return()
endif()

# cpack installs what the build made and builds nothing itself: `make deb` builds first, and the
# package test must not build every other target of a test build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(oskel_prefix /usr)
# The packaged user units: the login item's templates (src/install/templates), the same texts as
# `-install` writes, for the installed program.
set(oskel_units ${PROJECT_BINARY_DIR}/user-units)
set(PROGRAM ${oskel_prefix}/bin/oskel-cindermoor)
configure_file(${PROJECT_SOURCE_DIR}/src/install/templates/oskel-cindermoor.socket
               ${oskel_units}/oskel-cindermoor.socket COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/install/templates/oskel-cindermoor.service.in
               ${oskel_units}/oskel-cindermoor.service @ONLY)

install(TARGETS oskel-cindermoor RUNTIME DESTINATION bin)
install(FILES ${oskel_units}/oskel-cindermoor.socket ${oskel_units}/oskel-cindermoor.service
        DESTINATION lib/systemd/user)

if(OSKEL_PIN_DIALOG)
  set(CPACK_PACKAGE_NAME oskel-cindermoor-sign)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS oskel-cindermoor)
  set(CPACK_DEBIAN_PACKAGE_REPLACES oskel-cindermoor)
  # Debian's PIN-entry programs each provide "pinentry" and the /usr/bin/pinentry alternative.
  set(oskel_depends "pcscd, libssl3, pinentry-gnome3 | pinentry")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Identity-card service for the Oskel web page, with the PIN dialog for signing")
else()
  set(CPACK_PACKAGE_NAME oskel-cindermoor)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS oskel-cindermoor-sign)
  set(CPACK_DEBIAN_PACKAGE_REPLACES oskel-cindermoor-sign)
  set(oskel_depends "pcscd, libssl3")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Identity-card service for the Oskel web page")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/${CPACK_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${oskel_prefix})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Oskel Cindermoor maintainers <oskel@oskel.mesk>")
set(CPACK_PACKAGE_DESCRIPTION "A per-user background service on 127.0.0.1:47613 that lets one \
allow-listed web page read the holder's identity card through PC/SC and, in the -sign package, \
sign after a PIN dialog.\nEach user enables it with \
`systemctl --user enable --now oskel-cindermoor.socket`; the user's service manager then starts \
it on the first connection.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${oskel_depends})
# The linked shared libraries' packages (libpcsclite1, libc6) from dpkg-shlibdeps; libcrypto is
# loaded on first use, so its package is named above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
