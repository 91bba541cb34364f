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
# The programs' targets depend on it (top-level CMakeLists.txt), so that an
# install works after a build of the programs alone.
add_custom_target(mivex_man_pages ALL DEPENDS ${compressed_man_pages})
install(FILES ${compressed_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's contact: a project address, never a person's.
set(MIVEX_PACKAGE_MAINTAINER "mivex maintainers <maintainers@mivex.invalid>"
    CACHE STRING "Maintainer of the .deb and of its changelog entries")

# The machine-readable copyright file takes holder and terms from LICENSE, so
# the two cannot disagree.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by its terms")
endif()
set(MIVEX_COPYRIGHT ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" terms)
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " MIVEX_LICENSE_TEXT " ${terms}")
set(doc_dir ${PROJECT_BINARY_DIR}/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${doc_dir}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${doc_dir}/changelog @ONLY)
# At configure time: install needs no build step for it.
execute_process(COMMAND gzip -9nc ${doc_dir}/changelog OUTPUT_FILE ${doc_dir}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${doc_dir}/copyright ${doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/dictate.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivex)
set(CPACK_PACKAGE_VENDOR "the mivex authors")
set(CPACK_PACKAGE_CONTACT "${MIVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "microphone and system audio capture and modifier double taps for desktop hosts")
set(CPACK_PACKAGE_DESCRIPTION
    "Two small helper programs that a desktop application starts as child processes
and talks to only through their standard streams.

mivex-audio-capture captures the default microphone and what the computer
plays, mixes both to one mono 16 kHz stream of 16-bit samples on standard
output, reports its status as JSON lines on standard error, and can record
both sources into WAV files. It speaks to PulseAudio or to PipeWire's pulse
server.

mivex-keys writes one JSON line for each quick double tap of Alt or Shift,
read from the keyboards under /dev/input or from the X server.

An example host, which turns speech into text with pocketsphinx, is in
/usr/share/doc/mivex/examples.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Dependencies from the libraries the programs link (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The audio tool needs a server to capture from; the example host, Python and a recogniser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, pocketsphinx, pocketsphinx-en-us")
include(CPack)

if(MIVEX_BUILD_TESTS)
  add_test(NAME package_deb COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb_package_test.sh
                                    ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 120)

  # Settings in --help, man page and code; the pages render at 80 columns.
  set(documented)
  foreach(tool audio-capture keys)
    list(APPEND documented
         ${PROJECT_SOURCE_DIR}/native/${tool}:$<TARGET_FILE:mivex-${tool}>:${PROJECT_BINARY_DIR}/man/mivex-${tool}.1)
  endforeach()
  add_test(NAME docs_settings_and_pages COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/docs_test.py ${documented})
  set_tests_properties(docs_settings_and_pages PROPERTIES LABELS package TIMEOUT 60)

  # The harness and demo scripts: --help starts nothing, no foreign server or display.
  add_test(NAME harness_scripts_help COMMAND ${PROJECT_SOURCE_DIR}/test-harness/tests/scripts_help_test.py)
  set_tests_properties(harness_scripts_help PROPERTIES LABELS package TIMEOUT 60)

  # The example host against a private audio server and Xvfb.
  add_test(NAME e2e_dictate_example_pulseaudio
           COMMAND ${PROJECT_SOURCE_DIR}/test-harness/with-audio-server pulseaudio --show-logs --
                   ${PROJECT_SOURCE_DIR}/examples/tests/dictate_e2e.py)
  set_tests_properties(e2e_dictate_example_pulseaudio PROPERTIES LABELS e2e TIMEOUT 120
    ENVIRONMENT "MIVEX_AUDIO_BIN=$<TARGET_FILE:mivex-audio-capture>;MIVEX_KEYS_BIN=$<TARGET_FILE:mivex-keys>")
endif()
