# The frozen region allocator (README.md): a static library for the
# differential test and for bench_alloc, built with the library's own
# compile options so that timings compare like with like.
include_guard(GLOBAL)

file(GLOB KLOR_FROZEN_REGION_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(klor_frozen_region STATIC ${KLOR_FROZEN_REGION_SOURCES})
# Users include "frozen_region/frozen_region.h"; the copy's own headers stay
# out of their include path.
target_include_directories(klor_frozen_region PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(klor_frozen_region PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(klor_frozen_region PRIVATE ${KLOR_HARDENING_COMPILE} ${KLOR_FORTIFY})
# gGlobal, the host record the copy binds through, comes from the library.
target_link_libraries(klor_frozen_region PUBLIC klor_static)
