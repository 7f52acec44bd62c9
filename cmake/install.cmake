# Installing kestro like any other command-line tool: the programs, a manual page per command and
# the shell completion files, all generated at build time from the built program's own command
# tree; and `cpack` (make deb) packs the same tree as a Debian package.
include(GNUInstallDirs)

# The manual pages. kestro-man-pages links the command tree and writes one page per command;
# kestro-sandbox's page is written by hand. All are compressed as Debian wants them.
add_executable(kestro-man-pages ${CMAKE_SOURCE_DIR}/tools/man_pages.cpp)
target_link_libraries(kestro-man-pages PRIVATE kestro_cmd)
set(KESTRO_MAN_DIR ${CMAKE_BINARY_DIR}/man/man1)
set(sandbox_page "")
set(copy_sandbox_page "")
if(TARGET kestro-sandbox)
  set(sandbox_page ${CMAKE_BINARY_DIR}/man/kestro-sandbox.1)
  configure_file(${CMAKE_SOURCE_DIR}/sandbox/kestro-sandbox.1.in ${sandbox_page} @ONLY)
  set(copy_sandbox_page COMMAND ${CMAKE_COMMAND} -E copy ${sandbox_page} ${KESTRO_MAN_DIR})
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/man/pages.stamp
  # Start empty, so that a page of a command that no longer exists is not installed.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KESTRO_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRO_MAN_DIR}
  COMMAND kestro-man-pages ${KESTRO_MAN_DIR}
  ${copy_sandbox_page}
  COMMAND sh -c "cd \"$1\" && gzip -9nf *.1" sh ${KESTRO_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/man/pages.stamp
  DEPENDS kestro-man-pages ${sandbox_page}
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_target(man-pages ALL DEPENDS ${CMAKE_BINARY_DIR}/man/pages.stamp)

# The completion scripts, as `kestro completion <shell>` of this very build prints them.
set(KESTRO_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(completion_files "")
foreach(shell_file bash:kestro zsh:_kestro fish:kestro.fish)
  string(REPLACE ":" ";" pair ${shell_file})
  list(GET pair 0 shell)
  list(GET pair 1 file)
  add_custom_command(
    OUTPUT ${KESTRO_COMPLETION_DIR}/${shell}/${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRO_COMPLETION_DIR}/${shell}
    COMMAND sh -c "\"$1\" completion ${shell} > \"$2\"" sh $<TARGET_FILE:kestro>
            ${KESTRO_COMPLETION_DIR}/${shell}/${file}
    DEPENDS kestro
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND completion_files ${KESTRO_COMPLETION_DIR}/${shell}/${file})
endforeach()
add_custom_target(completions ALL DEPENDS ${completion_files})

# The changelog goes compressed and reproducible (no name, no time stamp in the gzip header).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/packaging/changelog
          ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

# Two packages: kestro, and kestro-sandbox, whose HTTP server and TLS library a user of the
# client alone does not need. `make install` installs both (every component).
set(datadir ${CMAKE_INSTALL_DATAROOTDIR})
install(TARGETS kestro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kestro)
install(FILES ${KESTRO_COMPLETION_DIR}/bash/kestro DESTINATION ${datadir}/bash-completion/completions
        COMPONENT kestro)
install(FILES ${KESTRO_COMPLETION_DIR}/zsh/_kestro DESTINATION ${datadir}/zsh/vendor-completions COMPONENT kestro)
install(FILES ${KESTRO_COMPLETION_DIR}/fish/kestro.fish DESTINATION ${datadir}/fish/vendor_completions.d
        COMPONENT kestro)
install(DIRECTORY ${KESTRO_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kestro
        FILES_MATCHING PATTERN "*.1.gz" PATTERN "kestro-sandbox.1.gz" EXCLUDE)
# `kestro update` reads dpkg's list of the package's files (src/updater/installer.cpp), which
# lintian warns of; the package says why. Only the package holds it, not `make install`.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kestro.lintian-overrides DESTINATION ${datadir}/lintian/overrides
        RENAME kestro COMPONENT kestro EXCLUDE_FROM_ALL)
set(KESTRO_PACKAGES kestro)
if(TARGET kestro-sandbox)
  install(TARGETS kestro-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kestro-sandbox)
  install(FILES ${KESTRO_MAN_DIR}/kestro-sandbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT kestro-sandbox)
  list(APPEND KESTRO_PACKAGES kestro-sandbox)
endif()
foreach(package ${KESTRO_PACKAGES})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${datadir}/doc/${package} COMPONENT ${package})
  # A stripped install (make install, the package) also loses the compilers' and linker's
  # version notes in .comment, which `strip` keeps: nothing at run time reads them.
  set(program "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${package}")
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment \"${program}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"objcopy could not remove .comment from ${program}\")
    endif()
  endif()" COMPONENT ${package})
endforeach()

# What the installs need built, and nothing else (no test): `make install` and `make deb` build
# this target, and installing never builds `all` first.
add_custom_target(install-files DEPENDS ${KESTRO_PACKAGES} man-pages completions changelog)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The Debian packages: `cpack` in the build folder writes kestro_<version>_amd64.deb and
# kestro-sandbox_<version>_amd64.deb, both from the source package kestro.
set(KESTRO_PACKAGE_MAINTAINER "Kestro developers <dev@kestro.dev>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION ${KESTRO_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KESTRO_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kestro)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTRO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds what each program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_KESTRO_PACKAGE_NAME kestro)
set(CPACK_COMPONENT_KESTRO_DESCRIPTION
    "command-line client of the Kestro email platform
kestro sends e-mail and manages domains, contacts, segments, broadcasts,
templates, webhooks and API keys through the Kestro platform's REST API,
one HTTPS request per command, and shows the answer as a table or as JSON.

The package holds a manual page for every command and shell completion
for bash, zsh and fish.")
# libcurl is opened only on the first request and libgcrypt only to check an update, so no scan
# can see them, and the certificate store is read by path.
set(CPACK_DEBIAN_KESTRO_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libgcrypt20 (>= 1.8.0), ca-certificates")
# bash loads the completion file through the bash-completion package.
set(CPACK_DEBIAN_KESTRO_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_KESTRO_PACKAGE_SUGGESTS kestro-sandbox)

set(CPACK_DEBIAN_KESTRO-SANDBOX_PACKAGE_NAME kestro-sandbox)
set(CPACK_COMPONENT_KESTRO-SANDBOX_DESCRIPTION
    "local stand-in for the Kestro email platform's API
kestro-sandbox answers the Kestro platform's REST API on this machine, with
its e-mail lifecycle, signed webhooks, inbound mail and a web inbox, for
trying kestro and testing scripts offline.")
set(CPACK_DEBIAN_KESTRO-SANDBOX_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_KESTRO-SANDBOX_PACKAGE_RECOMMENDS kestro)
include(CPack)
