# Installation in the FHS places and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

set(tarvik_data ${PROJECT_SOURCE_DIR}/data)

foreach(program tarvik tarvik-cli tarvik-indexd)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${tarvik_data}/tarvik.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${tarvik_data}/org.tarvik.Tarvik.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${tarvik_data}/icons/tarvik.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The PNG sizes are drawn from the SVG by scripts/render-icons.sh and kept in the tree, so that a
# build needs no SVG renderer.
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${tarvik_data}/icons/${size}/tarvik.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Bash completion, where bash-completion loads it on first use of the program's name.
install(FILES ${tarvik_data}/completion/tarvik-cli ${tarvik_data}/completion/tarvik-indexd
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Manual pages, compressed as Debian keeps them (-n: no name or time stamp in the result).
find_program(TARVIK_GZIP gzip)
set(man_outputs)
foreach(page tarvik tarvik-cli tarvik-indexd)
  if(TARVIK_GZIP)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TARVIK_GZIP} -9 -n -c ${tarvik_data}/man/${page}.1 > ${output}
      DEPENDS ${tarvik_data}/man/${page}.1 VERBATIM)
    list(APPEND man_outputs ${output})
  else()
    list(APPEND man_outputs ${tarvik_data}/man/${page}.1)
  endif()
endforeach()
add_custom_target(tarvik_man ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarvik")
set(CPACK_PACKAGE_CONTACT "Tarvik developers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Newsgroup client that finds and downloads binary posts")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Newsgroup client that finds and downloads binary posts
 Tarvik searches an index service for files posted to Usenet newsgroups and
 downloads them from up to three news servers, decoding yEnc and UU posts.
 The package holds the desktop client (tarvik), the same engine without a
 window (tarvik-cli) and an index service of your own (tarvik-indexd).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the shared libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, shared-mime-info, desktop-file-utils")
include(CPack)
