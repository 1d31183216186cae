# The LADSPA object (ladspa/): loaded with dlopen as hosts load it, its
# descriptors and its samples, against the reference host and klor-fx's
# runner; run() under the real-time probe; the installed layout; and real
# clients (sox, ffmpeg, GStreamer, analyseplugin) in ladspa_clients_test.sh.
# The object's target is defined in ladspa/, configured after this
# directory; target names and $<TARGET_...> expressions resolve at generate
# time.
if(KLOR_BUILD_LADSPA)
  set(KLOR_LADSPA_TEST_DEFINITIONS KLOR_LADSPA_PATH="$<TARGET_FILE:klor_ladspa>")

  klor_add_test(ladspa_plugin_test SOURCES ladspa_plugin_test.cpp ladspa_host.h lv2_test_support.h
                LIBS klor_host klor_effect_chain ${CMAKE_DL_LIBS} LABELS ladspa)
  target_include_directories(ladspa_plugin_test PRIVATE ${KLOR_LADSPA_INCLUDE_DIR})
  target_compile_definitions(ladspa_plugin_test PRIVATE ${KLOR_LADSPA_TEST_DEFINITIONS})
  add_dependencies(ladspa_plugin_test klor_ladspa)

  # klor-fx's runner (klor-fx/, configured before this directory) as the
  # second reference, for gain, mix and the anti-aliased mode.
  if(TARGET klor_fx_core)
    klor_add_test(ladspa_faces_test SOURCES ladspa_faces_test.cpp ladspa_host.h
                  LIBS klor_fx_core ${CMAKE_DL_LIBS} LABELS ladspa)
    target_include_directories(ladspa_faces_test PRIVATE ${KLOR_LADSPA_INCLUDE_DIR})
    target_compile_definitions(ladspa_faces_test PRIVATE ${KLOR_LADSPA_TEST_DEFINITIONS})
    add_dependencies(ladspa_faces_test klor_ladspa)
  endif()

  # run() counted by the real-time probe (absent from sanitizer builds).
  if(TARGET klor_rt_probe)
    klor_add_test(ladspa_realtime_test SOURCES ladspa_realtime_test.cpp ladspa_host.h
                  LIBS ${CMAKE_DL_LIBS} LABELS ladspa validate)
    target_include_directories(ladspa_realtime_test PRIVATE ${KLOR_LADSPA_INCLUDE_DIR}
                               ${PROJECT_SOURCE_DIR}/validate)
    target_compile_definitions(ladspa_realtime_test PRIVATE ${KLOR_LADSPA_TEST_DEFINITIONS}
                               KLOR_RT_PROBE_PATH="$<TARGET_FILE:klor_rt_probe>")
    add_dependencies(ladspa_realtime_test klor_ladspa klor_rt_probe)
  endif()

  # Plain builds only from here: uninstrumented hosts (applyplugin, sox,
  # ffmpeg, GStreamer) cannot load an instrumented object.
  if(KLOR_SANITIZE STREQUAL "")
    # The install rules, run from the installed prefix through applyplugin.
    add_test(NAME ladspa_install
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ladspa_install_test.sh ${CMAKE_COMMAND}
                     ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} $<TARGET_FILE:klor_ladspa>)
    set_tests_properties(ladspa_install PROPERTIES LABELS "ladspa;install" SKIP_RETURN_CODE 77
                         TIMEOUT 120)
  endif()

  # Real clients (sox, ffmpeg, GStreamer, analyseplugin) against klor-fx.
  # Skipped (exit 77) where none is installed; CI's "clients" stage
  # installs them and runs this label.
  if(TARGET klor-fx AND KLOR_SANITIZE STREQUAL "")
    add_test(NAME ladspa_clients
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ladspa_clients_test.sh $<TARGET_FILE:klor-fx>
                     $<TARGET_FILE:klor_distortion> $<TARGET_FILE:klor_ladspa>)
    set_tests_properties(ladspa_clients PROPERTIES LABELS "clients;ladspa" SKIP_RETURN_CODE 77
                         TIMEOUT 300)
  endif()
endif()
