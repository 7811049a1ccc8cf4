# The Debian package (`make deb`, CPack's DEB generator) of this build. A build with the PIN
# dialog makes oskel-cindermoor, the package a desktop installs; a build without it makes
# oskel-cindermoor-read-only, which reads the card and cannot sign. The two replace each other.
# Each holds the service in /usr/bin, its user units in /usr/lib/systemd/user (the texts
# `-install` writes), its manual page (made by scdoc from packaging/oskel-cindermoor.1.scd.in)
# and in /usr/share/doc the README, the copyright file and the changelog (packaging/debian).
# Its maintainer scripts (packaging/debian) enable the user socket for every user's next sign-in
# and remove the links again on purge. The one web origin the service answers is this build's
# OSKEL_PRODUCTION_ORIGIN (`make deb ORIGIN=https://...`).
if(NOT OSKEL_LOGIN_ITEM STREQUAL "systemd")
  return()
endif()

# cpack installs what the build made and builds nothing itself: `make deb` builds first, and the
# package test must not build every other target of a test build. Everything else the package
# holds is made here, when CMake configures.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(oskel_prefix /usr)
set(oskel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(oskel_made ${PROJECT_BINARY_DIR}/packaging)
if(OSKEL_PIN_DIALOG)
  set(CPACK_PACKAGE_NAME oskel-cindermoor)
  set(oskel_other oskel-cindermoor-read-only)
  # Debian's PIN-entry programs each provide "pinentry" and the /usr/bin/pinentry alternative.
  set(oskel_depends "pcscd, libssl3, pinentry-gnome3 | pinentry")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "identity-card service for ${OSKEL_PRODUCTION_ORIGIN}, reading and signing")
  set(oskel_signing "In this build, with the PIN dialog, such a page also has the card\n\
sign a digest after the holder has typed the PIN in the desktop's PIN-entry\n\
program (pinentry) or on the reader's keypad.")
else()
  set(CPACK_PACKAGE_NAME oskel-cindermoor-read-only)
  set(oskel_other oskel-cindermoor)
  set(oskel_depends "pcscd, libssl3")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "identity-card service for ${OSKEL_PRODUCTION_ORIGIN}, reading only")
  set(oskel_signing "This build has no PIN dialog and cannot sign: the package\n\
oskel-cindermoor can.")
endif()

# The packaged user units: the login item's templates (src/install/templates) for the installed
# program, whose path needs no quoting.
set(PROGRAM ${oskel_prefix}/bin/oskel-cindermoor)
configure_file(${PROJECT_SOURCE_DIR}/src/install/templates/oskel-cindermoor.socket
               ${oskel_made}/oskel-cindermoor.socket COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/install/templates/oskel-cindermoor.service.in
               ${oskel_made}/oskel-cindermoor.service @ONLY)

# The changelog names the version the package has: one must not drift from the other.
file(STRINGS ${oskel_packaging}/debian/changelog oskel_changelog_head LIMIT_COUNT 1)
if(NOT oskel_changelog_head MATCHES "^oskel-cindermoor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${oskel_changelog_head}', not "
                      "with version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${oskel_packaging}/debian/changelog ${oskel_packaging}/oskel-cindermoor.1.scd.in)

# gzip -n: no name or time stamp in the header, so the same input gives the same package.
find_program(OSKEL_GZIP gzip REQUIRED)
function(oskel_gzip input output)
  execute_process(COMMAND ${OSKEL_GZIP} -9nc INPUT_FILE ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${input}: ${failed}")
  endif()
endfunction()
oskel_gzip(${oskel_packaging}/debian/changelog ${oskel_made}/changelog.gz)

# The manual page, with this build's version, origin and signing in it.
find_program(OSKEL_SCDOC scdoc)
set(OSKEL_VERSION ${PROJECT_VERSION})
set(OSKEL_ORIGIN ${OSKEL_PRODUCTION_ORIGIN})
string(REPLACE "\n" " " OSKEL_SIGNING "${oskel_signing}")
configure_file(${oskel_packaging}/oskel-cindermoor.1.scd.in ${oskel_made}/oskel-cindermoor.1.scd
               @ONLY)
if(OSKEL_SCDOC)
  execute_process(COMMAND ${OSKEL_SCDOC} INPUT_FILE ${oskel_made}/oskel-cindermoor.1.scd
                  OUTPUT_FILE ${oskel_made}/oskel-cindermoor.1 RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scdoc packaging/oskel-cindermoor.1.scd.in: ${failed}")
  endif()
  oskel_gzip(${oskel_made}/oskel-cindermoor.1 ${oskel_made}/oskel-cindermoor.1.gz)
  install(FILES ${oskel_made}/oskel-cindermoor.1.gz DESTINATION share/man/man1)
else()
  message(WARNING "scdoc is missing (scripts/deps.sh build): the package has no manual page")
endif()

install(TARGETS oskel-cindermoor RUNTIME DESTINATION bin)
install(FILES ${oskel_made}/oskel-cindermoor.socket ${oskel_made}/oskel-cindermoor.service
        DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${oskel_packaging}/debian/copyright
              ${oskel_made}/changelog.gz
        DESTINATION share/doc/${CPACK_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${oskel_prefix})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Oskel Cindermoor maintainers <oskel@oskel.example>")
set(CPACK_PACKAGE_DESCRIPTION "A per-user background service on 127.0.0.1:47613 that lets the web\n\
page on ${OSKEL_PRODUCTION_ORIGIN} read the holder's identity card through PC/SC.\n\
${oskel_signing}\n\
Installing enables the user socket for every user from the next sign-in on;\n\
oskel-cindermoor -check says what a page would meet on this computer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${oskel_depends})
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${oskel_other})
set(CPACK_DEBIAN_PACKAGE_REPLACES ${oskel_other})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${oskel_packaging}/debian/postinst ${oskel_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The linked shared libraries' packages (libpcsclite1, libc6) from dpkg-shlibdeps; libcrypto is
# loaded on first use, so its package is named above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
