# The Debian package: `cpack -G DEB` in a build folder makes
# trimora-repair_<version>_<arch>.deb (scripts/package.sh builds it with
# Debian's compiler flags). Installed beside the programs: manual pages,
# bash completion, AppStream metadata, the MIME type and Debian's own files.
if(NOT TARGET trimora-repair OR NOT TARGET trimora-repair-cli)
  return()  # the package holds both programs
endif()

include(GNUInstallDirs)

# PROJECT_VERSION is the version everywhere; this is the day it was released.
set(TRIMORA_RELEASE_DATE 2026-12-16)
set(TRIMORA_APP_ID org.trimora.repair)
set(TRIMORA_MAINTAINER "The Trimora Repair developers <maintainers@trimora.example>")
# Software centres show the pictures of docs/ from the web, under this address.
set(TRIMORA_HOMEPAGE "https://trimora.example/repair" CACHE STRING "Web address of the project")
set(TRIMORA_SCREENSHOTS_URL "${TRIMORA_HOMEPAGE}/docs")

set(package_name trimora-repair)
set(source ${CMAKE_CURRENT_LIST_DIR})
set(generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated})

# Dates in generated files come from the release, not from the build, so that
# building the same version twice gives the same files.
execute_process(COMMAND date -u -d ${TRIMORA_RELEASE_DATE} +%s
  OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -R -d ${TRIMORA_RELEASE_DATE}
  OUTPUT_VARIABLE TRIMORA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Manual pages, written in scdoc and compressed as Debian requires.
find_program(SCDOC scdoc REQUIRED)
set(man_pages)
foreach(page trimora-repair trimora-repair-cli)
  configure_file(${source}/${page}.1.scd.in ${generated}/${page}.1.scd @ONLY)
  add_custom_command(OUTPUT ${generated}/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${release_epoch}
            sh -c "${SCDOC} < ${page}.1.scd | gzip -9n > ${page}.1.gz"
    DEPENDS ${generated}/${page}.1.scd
    WORKING_DIRECTORY ${generated}
    COMMENT "Manual page ${page}(1)"
    VERBATIM)
  list(APPEND man_pages ${generated}/${page}.1.gz)
endforeach()

# Debian's changelog and copyright files; the licence text is LICENSE's.
configure_file(${source}/changelog.in ${generated}/changelog @ONLY)
add_custom_command(OUTPUT ${generated}/changelog.gz
  COMMAND sh -c "gzip -9n < changelog > changelog.gz"
  DEPENDS ${generated}/changelog
  WORKING_DIRECTORY ${generated}
  VERBATIM)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(FIND "${license}" "Permission is hereby granted" license_start)
if(license_start LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the MIT licence text")
endif()
string(SUBSTRING "${license}" ${license_start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(TRIMORA_MIT_LICENSE " ${license}")
configure_file(${source}/copyright.in ${generated}/copyright @ONLY)

# The AppStream metadata, its summary, description and captions in every
# language of po/ (msgfmt finds its rules by the .metainfo.xml name).
configure_file(${source}/trimora-repair.metainfo.xml.in ${generated}/template/${TRIMORA_APP_ID}.metainfo.xml @ONLY)
add_custom_command(OUTPUT ${generated}/${TRIMORA_APP_ID}.metainfo.xml
  COMMAND ${MSGFMT} --xml --template=${generated}/template/${TRIMORA_APP_ID}.metainfo.xml
          -d ${PROJECT_SOURCE_DIR}/po -o ${generated}/${TRIMORA_APP_ID}.metainfo.xml
  DEPENDS ${generated}/template/${TRIMORA_APP_ID}.metainfo.xml ${TRIMORA_PO_FILES} ${PROJECT_SOURCE_DIR}/po/LINGUAS
  COMMENT "AppStream metadata in every language"
  VERBATIM)

add_custom_target(trimora_package_files ALL
  DEPENDS ${man_pages} ${generated}/changelog.gz ${generated}/${TRIMORA_APP_ID}.metainfo.xml)

install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${source}/trimora-repair-cli.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME trimora-repair-cli)
install(FILES ${generated}/${TRIMORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${source}/trimora-repair-mime.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ${package_name}.xml)
install(FILES ${generated}/copyright ${generated}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Trimora Repair developers")
set(CPACK_PACKAGE_CONTACT ${TRIMORA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair flattened embedded objects in PowerPoint 97-2003 files")
set(CPACK_PACKAGE_DESCRIPTION [[
Trimora Repair mends PowerPoint 97-2003 presentations (.ppt, .pps, .pot) that
older versions of a file-size optimiser left with flattened embedded objects:
shapes that still claim to be OLE objects although no object belongs to
them any more. It clears that claim in the presentation and in every
presentation embedded in it, at any depth, keeps a backup of the original
and replaces the file only when something was repaired.

The package holds the repair dialog, trimora-repair, and the command-line
tool trimora-repair-cli, which repairs many files at a time, searches
folders and can report in JSON.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TRIMORA_HOMEPAGE})
# Dependencies are those of the libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
