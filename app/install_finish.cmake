# Run by `cmake --install` after the programs are in place, with the
# QV_* variables the build set: strips the installed programs and installs the
# menu entry naming the installed program by its full path.

function(qv_installed_path relative out)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

# The debug information is nineteen twentieths of the program and of no use
# to whoever runs it. strip keeps the attached download package, which lives
# in sections of its own.
if(QV_STRIP)
  foreach(relative "${QV_INSTALL_BINDIR}/QuillmarVuru" "${QV_INSTALL_LIBDIR}/quillmarvuru/QuillmarVuru"
                   "${QV_INSTALL_LIBDIR}/quillmarvuru/attach_package")
    qv_installed_path("${relative}" program)
    execute_process(COMMAND "${QV_STRIP}" --strip-all "$ENV{DESTDIR}${program}" RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "Could not strip ${program}")
    endif()
  endforeach()
endif()

# A desktop refuses an entry whose program is not on its PATH, and the bin
# folder of a prefix such as ~/.local often is not: the entry names the
# program by its full path, quoted where the path holds a character that the
# entry's Exec syntax reserves.
qv_installed_path("${QV_INSTALL_BINDIR}/QuillmarVuru" program)
if(program MATCHES "[ \t\"'`$\\\\<>~|&;*?#()]")
  string(REPLACE "\\" "\\\\\\\\" program "${program}")
  string(REPLACE "\"" "\\\\\"" program "${program}")
  string(REPLACE "`" "\\\\`" program "${program}")
  string(REPLACE "$" "\\\\$" program "${program}")
  set(program "\"${program}\"")
endif()
file(READ "${QV_DESKTOP_ENTRY}" entry)
string(REPLACE "\nExec=QuillmarVuru\n" "\nExec=${program}\n" entry "${entry}")
# Each install stages its entry in a folder of its own: two installs of one
# build tree into different prefixes may run at once, and a shared staging
# file would let one install the other's entry.
qv_installed_path("${QV_INSTALL_DATADIR}/applications" applications)
string(MD5 destination "$ENV{DESTDIR}${applications}")
set(staging "${QV_STAGING_DIR}/${destination}")
file(MAKE_DIRECTORY "${staging}")
file(WRITE "${staging}/quillmarvuru.desktop" "${entry}")
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${staging}/quillmarvuru.desktop")
file(REMOVE_RECURSE "${staging}")
