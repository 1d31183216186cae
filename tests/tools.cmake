# klor-fx: its parts unit by unit, the program run as users run it, and the
# installed package built against from outside.

# The table of temporaries a signal removes, built from its one source so
# that the thread sanitizer stage, which builds no tools, runs it too.
klor_add_test(tools_pending_names_test
              SOURCES tools_pending_names_test.cpp ${PROJECT_SOURCE_DIR}/klor-fx/io/fx_interrupt_cleanup.cpp
              LABELS tools threads)
target_include_directories(tools_pending_names_test PRIVATE ${PROJECT_SOURCE_DIR}/klor-fx/io)
if(TARGET klor-fx)
  add_library(tools_cli_support STATIC tools_cli_support.cpp tools_cli_support.h)
  target_link_libraries(tools_cli_support PUBLIC klor_host PkgConfig::SNDFILE GTest::gtest)
  target_compile_definitions(tools_cli_support PRIVATE
    KLOR_FX_PATH="$<TARGET_FILE:klor-fx>"
    KLOR_PLUGIN_PATH="$<TARGET_FILE:klor_distortion>"
    KLOR_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(tools_cli_support klor-fx klor_distortion)

  klor_add_test(tools_options_test SOURCES tools_options_test.cpp LIBS klor_fx_core LABELS tools)
  klor_add_test(tools_units_test SOURCES tools_units_test.cpp LIBS klor_fx_core tools_cli_support
                LABELS tools)
  klor_add_test(tools_sound_test SOURCES tools_sound_test.cpp LIBS klor_fx_core tools_cli_support
                LABELS tools)
  klor_add_test(tools_quantiser_kernels_test SOURCES tools_quantiser_kernels_test.cpp LIBS klor_fx_core
                LABELS tools)
  # Preloaded into klor-fx by the input tests: reads of one named file fail
  # with EIO part-way.
  add_library(tools_read_failure_shim MODULE tools_read_failure_shim.cpp)
  target_link_libraries(tools_read_failure_shim PRIVATE ${CMAKE_DL_LIBS})

  # Preloaded into klor-fx by the cairo tests: loading libcairo.so.2 fails.
  add_library(tools_cairo_load_shim MODULE tools_cairo_load_shim.cpp)
  target_link_libraries(tools_cairo_load_shim PRIVATE ${CMAKE_DL_LIBS})

  foreach(area format stream error report safety disk quantise encoding input replace cairo)
    klor_add_test(tools_cli_${area}_test SOURCES tools_cli_${area}_test.cpp
                  LIBS tools_cli_support PkgConfig::CAIRO ${CMAKE_DL_LIBS} LABELS tools)
  endforeach()
  # klor-fx and the Python extension load cairo when they draw, never at
  # start-up (tools_cli_cairo_test checks a run of klor-fx itself).
  set(tools_cairo_free $<TARGET_FILE:klor-fx>)
  if(TARGET _klor)
    list(APPEND tools_cairo_free $<TARGET_FILE:_klor>)
  endif()
  add_test(NAME tools_no_cairo_needed COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tools_no_cairo_needed.sh ${tools_cairo_free})
  set_tests_properties(tools_no_cairo_needed PROPERTIES LABELS tools)

  # Outputs past 4 GiB: about 13 GB written (and removed) in all, so not
  # part of `make check`; the reliability stage "large" runs them.
  klor_add_test(tools_cli_large_test SOURCES tools_cli_large_test.cpp LIBS tools_cli_support
                LABELS tools slow)
  target_compile_definitions(tools_cli_input_test PRIVATE
    KLOR_READ_FAILURE_SHIM="$<TARGET_FILE:tools_read_failure_shim>")
  add_dependencies(tools_cli_input_test tools_read_failure_shim)
  target_compile_definitions(tools_cli_cairo_test PRIVATE
    KLOR_CAIRO_LOAD_SHIM="$<TARGET_FILE:tools_cairo_load_shim>")
  add_dependencies(tools_cli_cairo_test tools_cairo_load_shim)

  # Installs the whole build into a temporary prefix and builds
  # examples/minimal-host against it, with find_package and with
  # pkg-config. Needs every installed target built, as `make check` does;
  # sanitizer builds are skipped (the example would need their runtime).
  if(KLOR_SANITIZE STREQUAL "")
    add_test(NAME tools_install_example
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools_install_test.sh
                     ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                     ${CMAKE_INSTALL_LIBDIR} ${CMAKE_CXX_COMPILER} ${CMAKE_GENERATOR})
    set_tests_properties(tools_install_example PROPERTIES LABELS "tools;install" TIMEOUT 300)
  endif()
endif()
