# The Debian package: `cpack -G DEB` in the build folder makes dravik_<version>_<arch>.deb of
# everything install() puts in place.

set(CPACK_PACKAGE_NAME dravik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Dravik maintainers <maintainers@dravik.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CD-ROM test suite: tester, report maker and packer")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the libraries the programs link (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The long description; CPack puts the summary above it and indents it as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The suite tests CD-ROMs: dravik reads every file of a disc in a CD-ROM drive,
of an ISO 9660 image or of a folder, checks what it read against the checksum
lists it finds, and stores the outcome of each file in a binary result file
(.dr2).

draviklog appends a readable report of a result file to a text log in code
page 437 with its box characters: a card of the disc (label, maker, creation
date, counts and size), the tested files with their outcomes, and a check
summary. zb2pack makes compressed result files (.zb2), which draviklog reads
as well.")

# The changelog's newest entry names the version the package carries.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog DRAVIK_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT DRAVIK_CHANGELOG_HEAD MATCHES "^dravik \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for ${PROJECT_VERSION} at its top")
endif()

include(CPack)
