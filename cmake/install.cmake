# Installation in the standard places of a Linux desktop, and the .deb package.
#
#   <prefix>/bin/tolvane-antivirus
#   <prefix>/share/tolvane-antivirus/{resources,i18n/translations}   (the base directory)
#   <prefix>/share/applications/org.tolvane.Antivirus.desktop
#   <prefix>/share/metainfo/org.tolvane.Antivirus.metainfo.xml
#   <prefix>/share/icons/hicolor/{16x16,...,256x256,scalable}/apps/org.tolvane.Antivirus.{png,svg}
#   <prefix>/share/kio/servicemenus/tolvane-antivirus-scan.desktop     (Dolphin: "Scan with ...")
#   <prefix>/share/nemo/actions/tolvane-antivirus-scan.nemo_action      (Nemo: "Scan with ...")
#   <prefix>/share/doc/tolvane-antivirus/{LICENSE,copyright,changelog.gz}
#   <prefix>/share/man/man1/tolvane-antivirus.1.gz

# The desktop's id for the program (desktop file, AppStream component, icon names).
set(TOLVANE_APP_ID org.tolvane.Antivirus)
set(TOLVANE_PACKAGE_NAME tolvane-antivirus)

install(TARGETS tolvane-antivirus RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY resources/ DESTINATION ${TOLVANE_DATA_SUBDIR}/resources)
install(DIRECTORY i18n/translations/ DESTINATION ${TOLVANE_DATA_SUBDIR}/i18n/translations
        FILES_MATCHING PATTERN "*.json")

install(FILES desktop/${TOLVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES desktop/${TOLVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES desktop/tolvane-antivirus-scan.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
install(FILES desktop/tolvane-antivirus-scan.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
install(FILES LICENSE packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog and the manual page, compressed as Debian wants them: gzip -9, no name
# or time stamp inside, so the package is the same whenever it is built.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_tolvane_packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_tolvane_compressed)
foreach(_file changelog tolvane-antivirus.1)
  set(_gz ${_tolvane_packaging}/${_file}.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_tolvane_packaging}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${_file} ${_tolvane_packaging}/${_file}
    COMMAND ${GZIP_PROGRAM} -9nf ${_tolvane_packaging}/${_file}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${_file}
    COMMENT "Compressing ${_file}")
  list(APPEND _tolvane_compressed ${_gz})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${_tolvane_compressed})
install(FILES ${_tolvane_packaging}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_tolvane_packaging}/tolvane-antivirus.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Theme icons, rendered from the logo's SVG source so they never drift from it.
set(TOLVANE_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(RSVG_CONVERT rsvg-convert)
set(_tolvane_icon_svg ${CMAKE_CURRENT_SOURCE_DIR}/resources/tolvane_logo.svg)
install(FILES ${_tolvane_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TOLVANE_APP_ID}.svg)
if(RSVG_CONVERT)
  set(_tolvane_icons)
  foreach(size ${TOLVANE_ICON_SIZES})
    set(_png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${TOLVANE_APP_ID}.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_tolvane_icon_svg}
      DEPENDS ${_tolvane_icon_svg}
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND _tolvane_icons ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(desktop_icons ALL DEPENDS ${_tolvane_icons})
else()
  message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): only the scalable icon is installed")
endif()

# ---- Package: make package (cpack -G DEB) ----
set(CPACK_PACKAGE_NAME ${TOLVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <dev@tolvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop anti-virus built on the ClamAV engine")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Tolvane Antivirus drives the ClamAV tools (clamscan, freshclam, clamd) and"
  "wraps them in one window: quick, full and custom scans in the background,"
  "signature updates, scheduled scans, real-time protection, a quarantine and a"
  "scan history, with a tray icon and notifications, in nine languages."
  "Folders and files opened with it from a file manager are scanned at once.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${TOLVANE_PACKAGE_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
# The engine is a run-time dependency the linker cannot see. dpkg-shlibdeps names the
# libraries with their versions; without it they are named here.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "clamav, clamav-freshclam, qt6-translations-l10n")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6network6 (>= 6.4), libqt6dbus6 (>= 6.4), zlib1g, clamav, clamav-freshclam, qt6-translations-l10n")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "clamav-daemon")
include(CPack)
