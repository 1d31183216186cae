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
endif()
