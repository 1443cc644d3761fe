# vespra_add_launcher(<target>
#     PAYLOAD_DIR <folder>          the application folder to carry
#     LIBRARY <name.dll>            the application library, directly in the folder
#   | CONTAINER <file>              or a container made elsewhere (test fixtures)
#     [DEPENDS <targets/files>...]  what produces files in the folder at build time
#     [CONSOLE]                     attach to the starting console (the console-attaching build)
#     [TEMPLATE <text>]             the extraction directory template
#     [COMPANY <text>] [PRODUCT <text>] [VERSION <A.B.C.D>] [DESCRIPTION <text>]
#     [SETTINGS_FILE <file>]        the same texts as "key=value" lines (template=, company=,
#                                   product=, version=, description=), for texts with ";"
#     [ICON <file.ico>]
#     [OUTPUT_NAME <name>]          executable name without .exe (default: <target>)
#     [OUTPUT_DIRECTORY <folder>]
#     [LEVEL <n>] [WINDOW_LOG <n>] [THREADS <n>])
#
# Makes a launcher executable: the folder is packed into a container by
# vespra-pack on the build machine, and the container is linked into the
# executable's read-only data together with the build strings and resources.

set(VESPRA_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/../resources/launcher.manifest")

function(vespra_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 L "CONSOLE"
    "PAYLOAD_DIR;LIBRARY;CONTAINER;TEMPLATE;COMPANY;PRODUCT;VERSION;DESCRIPTION;SETTINGS_FILE;ICON;OUTPUT_NAME;OUTPUT_DIRECTORY;LEVEL;WINDOW_LOG;THREADS"
    "DEPENDS")
  if(NOT DEFINED L_CONTAINER AND (NOT DEFINED L_PAYLOAD_DIR OR NOT DEFINED L_LIBRARY))
    message(FATAL_ERROR "vespra_add_launcher(${target}): PAYLOAD_DIR and LIBRARY, or CONTAINER, are required")
  endif()
  if(NOT DEFINED L_OUTPUT_NAME)
    set(L_OUTPUT_NAME "${target}")
  endif()
  # The texts go to vespra-pack only where given: its defaults fill the rest.
  set(string_options)
  set(string_depends)
  if(DEFINED L_SETTINGS_FILE)
    list(APPEND string_options --settings "${L_SETTINGS_FILE}")
    set(string_depends "${L_SETTINGS_FILE}")
  endif()
  foreach(setting TEMPLATE COMPANY PRODUCT VERSION DESCRIPTION)
    if(DEFINED L_${setting})
      string(TOLOWER "--${setting}" flag)
      list(APPEND string_options "${flag}" "${L_${setting}}")
    endif()
  endforeach()

  set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.launcher")
  if(DEFINED L_CONTAINER)
    set(container "${L_CONTAINER}")
  else()
    set(container "${work}/container.bin")
  endif()
  set(payload_source "${work}/payload.S")
  set(resource_script "${work}/resources.rc")
  file(MAKE_DIRECTORY "${work}")

  set(pack_options)
  foreach(option LEVEL WINDOW_LOG THREADS)
    if(DEFINED L_${option})
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND pack_options "--${flag}" "${L_${option}}")
    endif()
  endforeach()

  if(NOT DEFINED L_CONTAINER)
    # Files present at configure time; files made at build time come through DEPENDS.
    file(GLOB_RECURSE payload_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${L_PAYLOAD_DIR}/*")
    add_custom_command(OUTPUT "${container}"
      COMMAND "${VESPRA_PACK}" pack "${L_PAYLOAD_DIR}" --library "${L_LIBRARY}" --output "${container}"
              --progress ${pack_options}
      DEPENDS ${payload_files} ${L_DEPENDS} "${VESPRA_PACK}" vespra_host_tools
      COMMENT "Packing ${L_PAYLOAD_DIR} for ${target}"
      VERBATIM)
  endif()
  add_custom_command(OUTPUT "${payload_source}"
    COMMAND "${VESPRA_PACK}" source --container "${container}" --output "${payload_source}"
            ${string_options}
    DEPENDS "${container}" ${L_DEPENDS} ${string_depends} "${VESPRA_PACK}" vespra_host_tools
    VERBATIM)
  set(icon_option)
  set(icon_depends)
  if(DEFINED L_ICON)
    set(icon_option --icon "${L_ICON}")
    set(icon_depends "${L_ICON}")
  endif()
  add_custom_command(OUTPUT "${resource_script}"
    COMMAND "${VESPRA_PACK}" resources --output "${resource_script}" --manifest "${VESPRA_MANIFEST}"
            --name "${L_OUTPUT_NAME}" ${icon_option} ${string_options}
    DEPENDS "${VESPRA_PACK}" vespra_host_tools ${icon_depends} ${string_depends}
    VERBATIM)
  set_source_files_properties("${payload_source}" PROPERTIES OBJECT_DEPENDS "${container}")
  set_source_files_properties("${resource_script}" PROPERTIES OBJECT_DEPENDS "${VESPRA_MANIFEST};${icon_depends}")

  add_executable(${target} WIN32 "${payload_source}" "${resource_script}")
  target_link_libraries(${target} PRIVATE vespra_entry vespra_launcher)
  vespra_launcher_link_options(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${L_OUTPUT_NAME}")
  if(DEFINED L_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${L_OUTPUT_DIRECTORY}")
  endif()
  # The console binding is compiled into console-attaching builds once it exists;
  # until then CONSOLE is accepted and changes nothing.
  set_property(TARGET ${target} PROPERTY VESPRA_CONSOLE "${L_CONSOLE}")
endfunction()

# The image every launcher is: a GUI-subsystem PE32+ for subsystem version 6.0,
# statically linked, with ASLR (high entropy), DEP, terminal-server awareness
# and large addresses (the x86-64 linker sets that flag itself). Sections start
# on page boundaries in the file too, so that the loader can map the payload
# instead of reading the whole file at start-up.
function(vespra_launcher_link_options target)
  target_link_options(${target} PRIVATE
    -mwindows -municode -static -s
    -Wl,--major-subsystem-version,6,--minor-subsystem-version,0
    -Wl,--dynamicbase,--high-entropy-va,--nxcompat,--tsaware
    -Wl,--file-alignment,0x1000)
endfunction()
