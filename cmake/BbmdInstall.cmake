# What `cmake --install` puts in place, and the checks that keep it right. Every installed
# program and file is a dependency of the target `installables`, so that scripts/package builds
# only those and not the tests.

add_custom_target(installables)

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${PROJECT_BINARY_DIR}/generated/version.h
               @ONLY)
add_library(version INTERFACE)
target_include_directories(version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# Each program is the install component (and Debian package) of its own name; its manual page
# and completion go with it.

# bbmd_install_program(target): installs the program into bin.
function(bbmd_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${target})
  add_dependencies(installables ${target})
endfunction()

# bbmd_add_manpage(TARGET prog SOURCE page.1.in)
# The page is configured (@PROJECT_VERSION@, @BBMD_RELEASE_DATE@), compressed and installed in
# man1; the test prog_manpage runs `prog --help` (and `prog SUB --help` for each subcommand that
# help lists) and fails for every option or subcommand that the page does not mention.
function(bbmd_add_manpage)
  cmake_parse_arguments(M "" "TARGET;SOURCE" "" ${ARGN})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${M_TARGET}.1)
  configure_file(${M_SOURCE} ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND gzip -9 -n -c ${page} > ${page}.gz
                     DEPENDS ${page} VERBATIM)
  add_custom_target(${M_TARGET}_manpage ALL DEPENDS ${page}.gz)
  add_dependencies(installables ${M_TARGET}_manpage)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${M_TARGET})
  add_test(NAME ${M_TARGET}_manpage
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/check_manpage.sh
                   $<TARGET_FILE:${M_TARGET}> ${page})
  set_tests_properties(${M_TARGET}_manpage PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# bbmd_add_bash_completion(COMMAND name SOURCE script)
# Installs the script where bash-completion loads it on demand for `name`, the program of this
# project's target `name`; the test name_completion loads it in bash and fails for every
# subcommand, option, listed value or FILE argument of `name --help` (and `name SUB --help`)
# that it does not complete, and for every option it offers that the help lacks.
function(bbmd_add_bash_completion)
  cmake_parse_arguments(C "" "COMMAND;SOURCE" "" ${ARGN})
  install(FILES ${C_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${C_COMMAND} COMPONENT ${C_COMMAND})
  add_test(NAME ${C_COMMAND}_completion
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/check_completion.sh
                   $<TARGET_FILE:${C_COMMAND}> ${C_SOURCE})
endfunction()
