# Installing the programs with their manual pages, and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake -G DEB     # tarvik_VERSION_ARCH.deb
include(GNUInstallDirs)

install(TARGETS tarvik tarvik2 tarvik-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages go in compressed, as Debian installs them.
find_program(TARVIK_GZIP gzip)
set(tarvik_man_pages tarvik.1 tarvik2.1 tarvik-host.1)
set(tarvik_man_outputs)
foreach(page ${tarvik_man_pages})
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  if(TARVIK_GZIP)
    set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TARVIK_GZIP} -9 -n -c ${source} > ${output}
      DEPENDS ${source}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    list(APPEND tarvik_man_outputs ${output})
  else()
    list(APPEND tarvik_man_outputs ${source})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${tarvik_man_outputs})
install(FILES ${tarvik_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: the three programs, their pages and the README, with
# the libraries they link found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarvik")
set(CPACK_PACKAGE_CONTACT "tarvik maintainers <tarvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal clients for hosts that serve users over a named pipe")
set(CPACK_PACKAGE_DESCRIPTION
  "tarvik and tarvik2 connect a terminal to a host program that serves its users\n"
  "over an OS/2 style named pipe, \\\\SERVER\\PIPE\\name: local pipes are Unix\n"
  "sockets, remote ones are reached over SSH. The host's output is shown as it\n"
  "arrives, keys go back as bytes, and files move either way over the same pipe.\n"
  "tarvik-host is a reference host: a demo, and a server that runs a command\n"
  "for each client on a terminal of its own.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libssh and nettle are loaded at run time, so dpkg-shlibdeps does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssh-4, libnettle8")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "luit, socat")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
