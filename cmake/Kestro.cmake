set(KESTRO_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/launcher/Sources/KestroLauncher ${PROJECT_SOURCE_DIR}/launcher/Sources)

# kestro_library(<name> SOURCES <files...> [DEPS <targets...>])
# A static (or, with KESTRO_SHARED_LIBS, shared) library of our own code with the shared include roots and warnings;
# with no sources (a module not written yet) an interface library that only
# passes its dependencies on.
function(kestro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    if(KESTRO_SHARED_LIBS)
      add_library(${name} SHARED ${ARG_SOURCES})
    else()
      add_library(${name} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${KESTRO_INCLUDE_ROOTS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kestro_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${KESTRO_INCLUDE_ROOTS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestro_sources(<var> <folder> [PREFIX <stem>] [EXCLUDE <files...>])
# The .cpp files of one folder (not its subfolders), or only those whose names
# start with <stem>; found again when files are added.
function(kestro_sources var folder)
  cmake_parse_arguments(ARG "" "PREFIX" "EXCLUDE" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${folder}/${ARG_PREFIX}*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM found ${folder}/${excluded})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# kestro_pins(<deployment> <description.json> [DEPENDS <files or targets...>])
# The built-in pins and defaults of one deployment: a translation unit generated
# at build time from its description, as the object library kestro_pins_<deployment>.
# An executable links exactly one of them directly; that choice is the deployment.
set(KESTRO_PINS_GENERATOR ${PROJECT_SOURCE_DIR}/launcher/Resources/pins/make_pins_source.py)
function(kestro_pins deployment description)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/pins/pins_${deployment}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/pins
    COMMAND ${Python3_EXECUTABLE} ${KESTRO_PINS_GENERATOR} ${description} ${out}
    DEPENDS ${KESTRO_PINS_GENERATOR} ${description} ${ARG_DEPENDS}
    COMMENT "Generating the built-in pins of the ${deployment} deployment"
    VERBATIM)
  add_library(kestro_pins_${deployment} OBJECT ${out})
  target_include_directories(kestro_pins_${deployment} PRIVATE ${KESTRO_INCLUDE_ROOTS})
  target_link_libraries(kestro_pins_${deployment} PRIVATE kestro_warnings)
endfunction()

# The local deployment's archives and pins description, made at build time
# (launcher/Sources/CMakeLists.txt): git-runtime.tar.gz, bun-linux-x64.zip and
# localdeploy.json, which names both by digest.
set(KESTRO_LOCALDEPLOY_DIR ${PROJECT_BINARY_DIR}/localdeploy)

# The demo deployment (launcher/Resources/demo): deployment.json describes what
# a loopback server serves for it and the Info.json of the launcher it runs.
set(KESTRO_DEMO_DIR ${PROJECT_BINARY_DIR}/demo)

# kestro_tests(<folder> LIBS <targets...> [PINS <deployment>])
# One test program per <folder>/*_test.cpp, each linked with the libraries it
# tests, a deployment's pins (the shipped one unless named), the test support
# library and GoogleTest; every TEST is its own CTest case.
function(kestro_tests folder)
  cmake_parse_arguments(ARG "" "PINS" "LIBS" ${ARGN})
  if(NOT ARG_PINS)
    set(ARG_PINS shipped)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(source IN LISTS tests)
    get_filename_component(stem ${source} NAME_WE)
    # One test of a folder may link other pins: set(KESTRO_TEST_PINS_<stem> <deployment>) first.
    set(pins ${ARG_PINS})
    if(KESTRO_TEST_PINS_${stem})
      set(pins ${KESTRO_TEST_PINS_${stem}})
    endif()
    # Labels beyond the program's own name: set(KESTRO_TEST_LABELS_<stem> <label>...) first.
    set(labels ${stem} ${KESTRO_TEST_LABELS_${stem}})
    string(REPLACE ";" "\\;" labels "${labels}")
    add_executable(${stem} ${source})
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} kestro_pins_${pins} kestro_fake_code_signing kestro_test_support
                                          GTest::gtest GTest::gmock GTest::gtest_main kestro_warnings)
    gtest_discover_tests(${stem}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${KESTRO_TEST_ENVIRONMENT}" LABELS "${labels}")
  endforeach()
endfunction()

# The launcher's bundle in the build tree, laid out as the shipped one:
# Kestro.app/Contents/MacOS/KestroLauncher and Contents/Resources/Fonts.
set(KESTRO_APP_DIR ${PROJECT_BINARY_DIR}/Kestro.app)
set(KESTRO_FONTS_DIR ${KESTRO_APP_DIR}/Contents/Resources/Fonts)

# kestro_fonts(<target>)
# The launcher's five font files, made at build time into KESTRO_FONTS_DIR from
# Debian's variable Inter fonts: static instances at the faces' weights, each
# under a family of its own, with the fonts' licence beside them. fontTools
# belongs to Debian's own Python, which need not be the first python3 on PATH.
set(KESTRO_FONT_SOURCES /usr/share/fonts/truetype/inter-vf)
set(KESTRO_FONT_LICENCE /usr/share/doc/fonts-inter-variable/copyright)
find_program(KESTRO_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
function(kestro_fonts target)
  if(NOT KESTRO_SYSTEM_PYTHON OR NOT EXISTS ${KESTRO_FONT_SOURCES}/Inter-roman.var.ttf
     OR NOT EXISTS ${KESTRO_FONT_LICENCE})
    message(FATAL_ERROR "The launcher's fonts need fonts-inter-variable and python3-fonttools: run scripts/install-deps")
  endif()
  set(script ${PROJECT_SOURCE_DIR}/launcher/Resources/fonts/make_font.py)
  # stem, source file, weight, family
  set(faces
    "kestro-display-600|InterDisplay-roman.var.ttf|600|Kestro Display 600"
    "kestro-text-400|Inter-roman.var.ttf|400|Kestro Text 400"
    "kestro-text-500|Inter-roman.var.ttf|500|Kestro Text 500"
    "kestro-text-600|Inter-roman.var.ttf|600|Kestro Text 600"
    "kestro-text-650|Inter-roman.var.ttf|650|Kestro Text 650")
  set(outputs)
  foreach(face IN LISTS faces)
    string(REPLACE "|" ";" parts "${face}")
    list(GET parts 0 stem)
    list(GET parts 1 source)
    list(GET parts 2 weight)
    list(GET parts 3 family)
    set(out ${KESTRO_FONTS_DIR}/${stem}.ttf)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRO_FONTS_DIR}
      COMMAND ${KESTRO_SYSTEM_PYTHON} ${script} ${KESTRO_FONT_SOURCES}/${source} ${weight} ${family} ${out}
      DEPENDS ${script} ${KESTRO_FONT_SOURCES}/${source}
      COMMENT "Making the font ${stem}.ttf"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  set(licence ${KESTRO_FONTS_DIR}/LICENSE.txt)
  add_custom_command(OUTPUT ${licence}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRO_FONTS_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${KESTRO_FONT_LICENCE} ${licence}
    DEPENDS ${KESTRO_FONT_LICENCE}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs} ${licence})
endfunction()
