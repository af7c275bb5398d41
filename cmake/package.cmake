# SPDX-License-Identifier: MIT
# The Debian package: `scripts/package` (or `cmake --preset package`, build, then `cpack` in build-package/) writes
# build-package/brisvane-launcher_VERSION_amd64.deb. Runtime dependencies come from the binaries
# (dpkg-shlibdeps); what no library pulls in is listed here.

set(package_doc_dir share/doc/brisvane-launcher)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${package_doc_dir})

# Debian keeps changelogs and manual pages compressed, without a timestamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(package_generated ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${package_generated})
foreach(pair IN ITEMS "changelog|changelog.gz" "brisvane-launcher.1|brisvane-launcher.6.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(
    OUTPUT ${package_generated}/${target}
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/packaging/${source} > ${package_generated}/${target}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${source}
    VERBATIM)
  list(APPEND package_compressed ${package_generated}/${target})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${package_compressed})
install(FILES ${package_generated}/changelog.gz DESTINATION ${package_doc_dir})
install(FILES ${package_generated}/brisvane-launcher.6.gz DESTINATION share/man/man6)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisvane-launcher)
set(CPACK_PACKAGE_VERSION ${BRISVANE_VERSION})
set(CPACK_PACKAGE_VENDOR Brisvane)
set(CPACK_PACKAGE_CONTACT "Brisvane Launcher developers <launcher@brisvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the Brisvane Simulator")
# The extended description as dpkg shows it: lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Sign in with a Brisvane account, install and update the Brisvane Simulator
with a live progress bar, and start it. Several accounts can be kept on one
computer; remembered accounts come back without their password, their tokens
kept in the desktop's keyring.
.
Installed from this package, the launcher does not update itself: the package
manager updates it.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": that section is for games themselves, installed in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${BRISVANE_WEBSITE_BASE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# HTTPS needs the system's trust store, which libcurl only recommends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# Remembering accounts needs a Secret Service; without one the launcher still signs in, without "Remember me".
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
# Directories the package creates get the usual 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)
