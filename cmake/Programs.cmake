# A shipped GUI program: wide entry point, GUI subsystem, our warnings. (Its
# manifest comes with its resources, below; everything links statically.)
function(tavro_gui_program target)
  target_compile_options(${target} PRIVATE ${TAVRO_WARNINGS})
  target_link_options(${target} PRIVATE -municode -mwindows)
endfunction()

# Adds a program's resources: its .rc file, the manifest for this architecture
# and the icon drawn at build time by scripts/draw_icon.py.
#   tavro_program_resources(target RCDIR dir NAME TavroUpdate ICON updater)
function(tavro_program_resources target)
  cmake_parse_arguments(R "" "RCDIR;NAME;ICON" "" ${ARGN})
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/res")
  file(MAKE_DIRECTORY "${gen}")
  set(TAVRO_MANIFEST_ARCH "${TAVRO_MANIFEST_ARCH}")
  configure_file("${R_RCDIR}/${R_NAME}.manifest.in" "${gen}/${R_NAME}.manifest" @ONLY)
  add_custom_command(
    OUTPUT "${gen}/${R_NAME}.ico"
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/scripts/draw_icon.py" ${R_ICON} "${gen}/${R_NAME}.ico"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/draw_icon.py"
    COMMENT "Drawing ${R_NAME}.ico")
  add_custom_target(${target}_icon DEPENDS "${gen}/${R_NAME}.ico")
  add_dependencies(${target} ${target}_icon)
  target_sources(${target} PRIVATE "${R_RCDIR}/${R_NAME}.rc")
  set_source_files_properties("${R_RCDIR}/${R_NAME}.rc" PROPERTIES
    OBJECT_DEPENDS "${gen}/${R_NAME}.ico;${gen}/${R_NAME}.manifest")
  target_include_directories(${target} PRIVATE "${gen}" "${R_RCDIR}")
endfunction()

# Builds the vendor's public key for packages into a program, as resource
# IDR_PACKAGE_KEY (RCDATA): the PEM file, an ECDSA P-256 public key, is
# converted at build time into the blob Windows' CNG imports. A file that
# holds no such key (a private key, say) fails the build.
#   tavro_package_key(target /path/to/public.pem)
function(tavro_package_key target pem)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${target}_package_key")
  file(MAKE_DIRECTORY "${gen}")
  add_custom_command(
    OUTPUT "${gen}/package_key.bin"
    COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/scripts/lib/package_signature.py" key-blob "${pem}"
            "${gen}/package_key.bin"
    DEPENDS "${pem}" "${CMAKE_SOURCE_DIR}/scripts/lib/package_signature.py"
    COMMENT "Converting the package key ${pem}")
  # Written only when it changes: the program is not linked again for nothing.
  file(CONFIGURE OUTPUT "${gen}/package_key.rc" CONTENT
    "#include <windows.h>\n#include \"resource.h\"\nLANGUAGE LANG_NEUTRAL, SUBLANG_NEUTRAL\nIDR_PACKAGE_KEY RCDATA \"${gen}/package_key.bin\"\n")
  target_sources(${target} PRIVATE "${gen}/package_key.rc")
  set_source_files_properties("${gen}/package_key.rc" PROPERTIES OBJECT_DEPENDS "${gen}/package_key.bin")
endfunction()
