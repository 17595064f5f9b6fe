# `make install` and `make deb`: quorin, velmora-onebox, the completion
# scripts and the manual page. The scripts and the page are printed by the
# freshly built quorin from its own command tree, never kept by hand.
include(GNUInstallDirs)

set(QUORIN_DOCS_DIR ${CMAKE_BINARY_DIR}/share)
set(QUORIN_DOCS
  ${QUORIN_DOCS_DIR}/quorin.bash
  ${QUORIN_DOCS_DIR}/_quorin
  ${QUORIN_DOCS_DIR}/quorin.fish
  ${QUORIN_DOCS_DIR}/quorin.1.gz
  ${QUORIN_DOCS_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${QUORIN_DOCS}
  COMMAND ${CMAKE_COMMAND} -DQUORIN=$<TARGET_FILE:quorin_bin> -DOUT=${QUORIN_DOCS_DIR}
          -DCHANGELOG=${PROJECT_SOURCE_DIR}/packaging/changelog
          -P ${PROJECT_SOURCE_DIR}/cmake/GenerateDocs.cmake
  DEPENDS quorin_bin ${PROJECT_SOURCE_DIR}/cmake/GenerateDocs.cmake
          ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Generating completion scripts and quorin.1 from the command tree"
  VERBATIM)
add_custom_target(quorin_docs ALL DEPENDS ${QUORIN_DOCS})

install(TARGETS quorin_bin velmora-onebox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUORIN_DOCS_DIR}/quorin.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorin)
# zsh looks in vendor-completions under /usr (Debian's place for packages)
# and in site-functions under /usr/local; the prefix is known only when
# installing (`cmake --install --prefix`, cpack), so the folder is chosen
# then.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_quorin_zsh_dir zsh/vendor-completions)
  else()
    set(_quorin_zsh_dir zsh/site-functions)
  endif()
  file(INSTALL DESTINATION
       \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/\${_quorin_zsh_dir}\"
       TYPE FILE FILES \"${QUORIN_DOCS_DIR}/_quorin\")
")
install(FILES ${QUORIN_DOCS_DIR}/quorin.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${QUORIN_DOCS_DIR}/quorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${QUORIN_DOCS_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmora quorin maintainers <quorin@velmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Velmora platform")
set(CPACK_PACKAGE_DESCRIPTION
  "quorin logs in to Velmora teams, manages their Kubernetes clusters and\ncloud credentials, sends git commits for review and points Docker, Maven\nand npm at the team's artifact repositories. velmora-onebox runs the\nwhole platform on one machine for trying quorin out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded on first use, so the shared-library scan cannot see them: libcurl for
# every HTTP call (release check, upgrade, sign-in flows), libunwind only for
# the stack traces of diagnostic logs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, ca-certificates, libunwind8")
include(CPack)
