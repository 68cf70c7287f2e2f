# The Debian packages, made by `cpack -G DEB` in a build tree (scripts/package): one per install
# component. bbmdctl is the command line alone, without Qt, for a collector host with no
# display; bbmdtool is the window, and depends on bbmdctl of its own version, so that a desktop
# keeps the command line it had when both were one package.

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL bbmdctl bbmdtool)
set(CPACK_PACKAGE_NAME bbmdtool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the bbmdtool developers")
set(CPACK_PACKAGE_CONTACT ${BBMD_MAINTAINER})
# Each component's description begins with its own synopsis line; CPack puts a common summary
# before it unless the summary is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
# The libraries' packages come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_BBMDCTL_PACKAGE_NAME bbmdctl)
set(CPACK_COMPONENT_BBMDCTL_DESCRIPTION
    "BACnet BBMD configuration and monitoring from the command line\n"
    "bbmdctl sets up and watches BACnet Broadcast Management Devices (BBMDs) over\n"
    "BACnet/IP from a shell and in scripts: it reads and writes Broadcast\n"
    "Distribution Tables (checked, backed up and read back), registers as a foreign\n"
    "device, reads Foreign Device Tables, audits every BBMD of a site at once and\n"
    "probes where broadcasts really go, with exit codes and JSON output.\n"
    ".\n"
    "For a monitoring host without a display it writes a site's health as\n"
    "Prometheus metrics on a systemd timer, and ships alert rules for them.")
string(CONCAT CPACK_COMPONENT_BBMDCTL_DESCRIPTION ${CPACK_COMPONENT_BBMDCTL_DESCRIPTION})

set(CPACK_DEBIAN_BBMDTOOL_PACKAGE_NAME bbmdtool)
set(CPACK_COMPONENT_BBMDTOOL_DESCRIPTION
    "BACnet BBMD configuration and monitoring tool\n"
    "A desktop tool for the building-automation engineer who sets up and watches a\n"
    "BACnet Broadcast Management Device (BBMD) over BACnet/IP. It reads the BBMD's\n"
    "Broadcast Distribution Table, writes a new one from a text file, registers\n"
    "itself as a foreign device, reads the Foreign Device Table, and logs every BVLL\n"
    "datagram that reaches UDP port 47808, decoded and as hex.\n"
    ".\n"
    "The command-line program bbmdctl (package bbmdctl) does the same from a shell.")
string(CONCAT CPACK_COMPONENT_BBMDTOOL_DESCRIPTION ${CPACK_COMPONENT_BBMDTOOL_DESCRIPTION})
# The platform plugin is loaded at run time, so no library names it.
set(CPACK_DEBIAN_BBMDTOOL_PACKAGE_DEPENDS "qt6-qpa-plugins, bbmdctl (= ${PROJECT_VERSION})")

include(CPack)
