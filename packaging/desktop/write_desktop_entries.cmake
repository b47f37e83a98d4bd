# Sets |out| to |dir| under |prefix|, or to |dir| itself when it is absolute
# (GNUInstallDirs takes both).
function(dorv_dec_full_path out prefix dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Writes into |out_dir| the script decode-in-terminal and the desktop entries
# dorv-dec-decode-mode-1.desktop to -3.desktop, for programs installed under
# |prefix| in |bindir| and |libexecdir|.
function(dorv_dec_write_desktop_entries source_dir out_dir prefix bindir
         libexecdir)
  dorv_dec_full_path(bindir "${prefix}" "${bindir}")
  dorv_dec_full_path(libexecdir "${prefix}" "${libexecdir}")
  set(BATCH "${bindir}/dorv_dec_batch")
  set(WRAPPER "${libexecdir}/dorv-dec/decode-in-terminal")
  # The script names the program in single quotes, and an entry's Exec names
  # the script in double quotes, where these would need escapes of two
  # kinds; no install prefix worth supporting holds them.
  if(BATCH MATCHES "['\"`$\\\\%\n]" OR WRAPPER MATCHES "['\"`$\\\\%\n]")
    message(FATAL_ERROR "The desktop entries cannot name programs under "
            "\"${prefix}\": install to a prefix without ' \" ` $ \\ % or a "
            "line break in its name")
  endif()
  # Quoted in Exec only where a character of the path asks for it: a quoted
  # program is one that some readers of the entry do not find.
  if(WRAPPER MATCHES "[ \t<>~|&;*?#()]")
    set(EXEC_PROGRAM "\"${WRAPPER}\"")
  else()
    set(EXEC_PROGRAM "${WRAPPER}")
  endif()
  configure_file("${source_dir}/decode-in-terminal.in"
                 "${out_dir}/decode-in-terminal" @ONLY)
  foreach(MODE 1 2 3)
    configure_file("${source_dir}/decode-mode.desktop.in"
                   "${out_dir}/dorv-dec-decode-mode-${MODE}.desktop" @ONLY)
  endforeach()
endfunction()
