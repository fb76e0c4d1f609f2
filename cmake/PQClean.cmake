# kestro_pqclean: PQClean's ML-DSA-44 and ML-DSA-65 (the "clean" C code) and its
# FIPS 202 hashes, compiled from the pinned npm package that `make deps` installs.
# Third-party code: built without our warning flags. Its randombytes() is our
# hook in kestro_pq; its Keccak states are freed through kestro_pqclean_free,
# which wipes them first.
set(KESTRO_PQCLEAN_ROOT ${PROJECT_SOURCE_DIR}/node_modules/pqclean/deps/PQClean)
if(NOT EXISTS ${KESTRO_PQCLEAN_ROOT}/common/fips202.c)
  message(FATAL_ERROR "PQClean sources not found in ${KESTRO_PQCLEAN_ROOT}: run `make deps` (npm ci --ignore-scripts) first")
endif()

set(pqclean_sources ${KESTRO_PQCLEAN_ROOT}/common/fips202.c)
foreach(scheme ml-dsa-44 ml-dsa-65)
  file(GLOB scheme_sources CONFIGURE_DEPENDS ${KESTRO_PQCLEAN_ROOT}/crypto_sign/${scheme}/clean/*.c)
  list(APPEND pqclean_sources ${scheme_sources})
endforeach()

add_library(kestro_pqclean STATIC ${pqclean_sources})
set_target_properties(kestro_pqclean PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
# Each scheme's files find their own headers beside them; only common/ is shared.
target_include_directories(kestro_pqclean PRIVATE ${KESTRO_PQCLEAN_ROOT}/common)
# Users include "ml-dsa-44/clean/api.h" and "ml-dsa-65/clean/api.h".
target_include_directories(kestro_pqclean SYSTEM INTERFACE ${KESTRO_PQCLEAN_ROOT}/crypto_sign)
target_compile_options(kestro_pqclean PRIVATE -w)
set_source_files_properties(${KESTRO_PQCLEAN_ROOT}/common/fips202.c PROPERTIES
  COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/launcher/Sources/LauncherUI/pq/pqclean_free.h")
