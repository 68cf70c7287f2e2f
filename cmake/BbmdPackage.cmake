# The Debian package, made by `cpack -G DEB` in a build tree (scripts/package).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bbmdtool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the bbmdtool developers")
set(CPACK_PACKAGE_CONTACT ${BBMD_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BACnet BBMD configuration and monitoring tool")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop tool for the building-automation engineer who sets up and watches a\n"
    "BACnet Broadcast Management Device (BBMD) over BACnet/IP. It reads the BBMD's\n"
    "Broadcast Distribution Table, writes a new one from a text file, registers\n"
    "itself as a foreign device, reads the Foreign Device Table, and logs every BVLL\n"
    "datagram that reaches UDP port 47808, decoded and as hex.\n"
    ".\n"
    "The command-line program bbmdctl does the same from a shell and in scripts,\n"
    "with exit codes and JSON output, a checked and backed-up table write, and\n"
    "logging to the terminal or a pcap capture file.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
# The libraries' packages come from dpkg-shlibdeps; the platform plugin is loaded at run time,
# so no library names it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

include(CPack)
