set(KESTRO_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/launcher/Sources/KestroLauncher ${PROJECT_SOURCE_DIR}/launcher/Sources)

# kestro_library(<name> SOURCES <files...> [DEPS <targets...>])
# A static library of our own code with the shared include roots and warnings;
# with no sources (a module not written yet) an interface library that only
# passes its dependencies on.
function(kestro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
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
    add_executable(${stem} ${source})
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} kestro_pins_${ARG_PINS} kestro_test_support
                                          GTest::gtest GTest::gmock GTest::gtest_main kestro_warnings)
    gtest_discover_tests(${stem}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${KESTRO_TEST_ENVIRONMENT}" LABELS "${stem}")
  endforeach()
endfunction()
