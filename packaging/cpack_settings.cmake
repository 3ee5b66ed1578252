# The Debian package, built by `cpack -G DEB` (scripts/package).

set(PEERLET_PACKAGE_MAINTAINER "peerlet maintainers <maintainers@peerlet.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME peerlet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PEERLET_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that tells callers the address they are seen from")
set(CPACK_PACKAGE_DESCRIPTION
    "peerlet listens on TCP port 90 and answers every HTTP request with one line:\n"
    "the caller's address and port, or, behind a forwarding proxy, the first\n"
    "entry of X-Forwarded-For, else X-Real-Ip. It detaches into the background,\n"
    "runs one instance per launch directory guarded by a locked PID file, and\n"
    "logs every request. A service unit, a log rotation example and nginx and\n"
    "HAProxy configurations for running it behind a proxy are in\n"
    "/usr/share/doc/peerlet.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PEERLET_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: from the libraries the binary links (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
