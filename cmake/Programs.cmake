# A shipped GUI program: wide entry point, GUI subsystem, its manifest chosen
# for the target architecture, linked statically.
function(tavro_gui_program target)
  target_compile_options(${target} PRIVATE ${TAVRO_WARNINGS})
  target_link_options(${target} PRIVATE -municode -mwindows)
endfunction()

# Generates the manifest for this architecture and returns its path.
function(tavro_manifest template out_var)
  get_filename_component(name "${template}" NAME_WE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest")
  configure_file("${template}" "${out}" @ONLY)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
