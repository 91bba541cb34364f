# What is shipped: the version the tools print, the installed files, the .deb
# (cpack), and the tests of the package and of the example host.

# The version header, from the project version.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/mivex_version.h
     CONTENT "#pragma once\n#define MIVEX_VERSION \"@PROJECT_VERSION@\"\n" @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)

include(GNUInstallDirs)

# Runs before the programs' own install rules, which strip when this is set.
option(MIVEX_INSTALL_STRIP "Strip the programs on every install, not only with --strip" ON)
if(MIVEX_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()

set(man_pages mivex-audio-capture.1 mivex-keys.1)
set(compressed_man_pages)
foreach(page ${man_pages})
  # The page names the project version.
  set(source ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${source} @ONLY)
  set(compressed ${source}.gz)
  add_custom_command(OUTPUT ${compressed} COMMAND gzip -9nc ${source} > ${compressed}
                     DEPENDS ${source} VERBATIM)
  list(APPEND compressed_man_pages ${compressed})
endforeach()
add_custom_target(mivex_man_pages ALL DEPENDS ${compressed_man_pages})
install(FILES ${compressed_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/dictate.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivex)
set(CPACK_PACKAGE_VENDOR "the mivex authors")
set(CPACK_PACKAGE_CONTACT "the mivex authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "microphone and system audio capture and modifier double taps for desktop hosts")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Dependencies from the libraries the programs link (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(MIVEX_BUILD_TESTS)
  add_test(NAME package_deb COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb_package_test.sh
                                    ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 120)

  # The example host against a private audio server and Xvfb.
  add_test(NAME e2e_dictate_example_pulseaudio
           COMMAND ${PROJECT_SOURCE_DIR}/test-harness/with-audio-server pulseaudio --show-logs --
                   ${PROJECT_SOURCE_DIR}/examples/tests/dictate_e2e.py)
  set_tests_properties(e2e_dictate_example_pulseaudio PROPERTIES LABELS e2e TIMEOUT 120
    ENVIRONMENT "MIVEX_AUDIO_BIN=$<TARGET_FILE:mivex-audio-capture>;MIVEX_KEYS_BIN=$<TARGET_FILE:mivex-keys>")
endif()
