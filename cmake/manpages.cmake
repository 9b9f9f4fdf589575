# The manual pages write_vorlan(5), taskwatch(5), vorlan-collector(1) and
# vorlan-spool(1), made at build time by cmake/manpage.py from the templates
# in docs/man/ and the marked blocks of docs/*.md, so that a page cannot say
# other than the documents. The two programs' pages carry their --help, so
# they are made once the programs are built. Installed gzipped, as Debian
# wants them.
find_program(GO_MD2MAN go-md2man)
find_package(Python3 COMPONENTS Interpreter)
if(NOT GO_MD2MAN OR NOT Python3_Interpreter_FOUND)
  message(FATAL_ERROR "the manual pages need go-md2man and python3: bash scripts/deps.sh run")
endif()

file(GLOB VORLAN_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(VORLAN_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${VORLAN_MAN_DIR})

# vorlan_manpage(<name.section> [<program target>])
function(vorlan_manpage page)
  set(template ${PROJECT_SOURCE_DIR}/docs/man/${page}.md)
  set(out ${VORLAN_MAN_DIR}/${page}.gz)
  set(program_args)
  if(ARGC GREATER 1)
    set(program_args --program $<TARGET_FILE:${ARGV1}>)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/manpage.py --template ${template}
            --docs ${PROJECT_SOURCE_DIR}/docs --version ${PROJECT_VERSION} --out ${out}
            --md2man ${GO_MD2MAN} ${program_args}
    DEPENDS ${template} ${VORLAN_DOCS} ${PROJECT_SOURCE_DIR}/cmake/manpage.py ${ARGV1}
    COMMENT "Making the manual page ${page}"
    VERBATIM)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set_property(GLOBAL APPEND PROPERTY VORLAN_MANPAGES ${out})
endfunction()

vorlan_manpage(write_vorlan.5)
vorlan_manpage(taskwatch.5)
if(TARGET vorlan-collector)
  vorlan_manpage(vorlan-collector.1 vorlan-collector)
endif()
if(TARGET vorlan-spool)
  vorlan_manpage(vorlan-spool.1 vorlan-spool)
endif()
get_property(pages GLOBAL PROPERTY VORLAN_MANPAGES)
add_custom_target(manpages ALL DEPENDS ${pages})
