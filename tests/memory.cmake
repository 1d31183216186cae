# The memory pool, its block bitmap, the memory entry points and the
# operating-system locks, semaphores and threads: unit tests against the
# static archive, and the same through the built module with the reference
# host. Threaded binaries carry the "threads" label.
klor_add_test(bitmap_test SOURCES bitmap_test.cpp LIBS klor_static LABELS memory)
klor_add_test(pool_setup_test SOURCES pool_setup_test.cpp LIBS klor_static LABELS memory)
klor_add_test(pool_callback_test SOURCES pool_callback_test.cpp LIBS klor_static LABELS memory threads)
klor_add_test(pool_region_test SOURCES pool_region_test.cpp LIBS klor_static LABELS memory)
klor_add_test(pool_block_test SOURCES pool_block_test.cpp LIBS klor_static LABELS memory)
klor_add_test(pool_entry_test SOURCES pool_entry_test.cpp LIBS klor_static LABELS memory)
klor_add_test(pool_threads_test SOURCES pool_threads_test.cpp LIBS klor_static LABELS memory threads)
klor_add_test(os_sync_critical_test SOURCES os_sync_critical_test.cpp LIBS klor_static LABELS memory threads)
klor_add_test(os_sync_semaphore_test SOURCES os_sync_semaphore_test.cpp LIBS klor_static LABELS memory threads)
klor_add_test(os_sync_thread_test SOURCES os_sync_thread_test.cpp LIBS klor_static LABELS memory threads)
klor_add_test(pool_host_test SOURCES pool_host_test.cpp LIBS klor_host LABELS memory threads)
# Callers that break the pool's guarantees by mistake: null or nothing, never
# a corrupted heap (death tests where the process used to die).
klor_add_test(pool_hostile_test SOURCES pool_hostile_test.cpp LIBS klor_static LABELS memory)
klor_add_test(pool_block_bounds_test SOURCES pool_block_bounds_test.cpp LIBS klor_static LABELS memory)

# The critical sections' inline path: the self-check's table, the decision
# at first use, and every enter going to glibc wherever the path is off.
klor_add_test(os_sync_inline_path_test SOURCES os_sync_inline_path_test.cpp
              LIBS klor_static ${CMAKE_DL_LIBS} LABELS memory)
target_include_directories(os_sync_inline_path_test PRIVATE ${PROJECT_SOURCE_DIR}/linux/src)

# The path every platform outside the inline path's whitelist gets: the OS
# layer and the pool compiled with KLOR_INLINE_SECTIONS forced to 0, under
# the sections', thread-ID and pool-thread tests (their names prefixed
# "portable.", beside the same tests on the inline path).
file(GLOB KLOR_PORTABLE_SECTION_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/host_interface.cpp
     ${PROJECT_SOURCE_DIR}/src/klor_memory/*.cpp
     ${PROJECT_SOURCE_DIR}/src/region_alloc/*.cpp
     ${PROJECT_SOURCE_DIR}/src/klor_string/*.cpp
     ${PROJECT_SOURCE_DIR}/linux/src/*.cpp)
add_library(klor_portable_sections STATIC ${KLOR_PORTABLE_SECTION_SOURCES})
target_include_directories(klor_portable_sections PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/linux/src)
target_compile_definitions(klor_portable_sections PUBLIC KLOR_INLINE_SECTIONS=0)
target_link_libraries(klor_portable_sections PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

add_executable(os_sync_portable_test os_sync_inline_path_test.cpp os_sync_critical_test.cpp
               os_thread_id_test.cpp pool_threads_test.cpp)
target_link_libraries(os_sync_portable_test PRIVATE
  GTest::gtest GTest::gtest_main klor_portable_sections)
target_include_directories(os_sync_portable_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
gtest_discover_tests(os_sync_portable_test TEST_PREFIX "portable." DISCOVERY_MODE PRE_TEST
                     DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "memory+threads")
