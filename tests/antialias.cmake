# The anti-aliased mode (oversampling/klor_antialias.*) around the built module.
klor_add_test(antialias_test SOURCES antialias_test.cpp antialias_measure.h
              LIBS klor_antialias klor_host LABELS dsp)

# process() on the audio thread, counted by the real-time probe (absent from
# sanitizer builds).
if(TARGET klor_rt_probe)
  klor_add_test(antialias_realtime_test SOURCES antialias_realtime_test.cpp
                LIBS klor_antialias klor_host ${CMAKE_DL_LIBS} LABELS dsp validate)
  target_compile_definitions(antialias_realtime_test PRIVATE
    KLOR_RT_PROBE_PATH="$<TARGET_FILE:klor_rt_probe>")
  target_include_directories(antialias_realtime_test PRIVATE ${PROJECT_SOURCE_DIR}/validate)
  add_dependencies(antialias_realtime_test klor_rt_probe)
endif()

# The latency figures written in the documents, against the filters.
klor_add_test(docs_figures_test SOURCES docs_figures_test.cpp LIBS klor_antialias LABELS dsp docs)
target_compile_definitions(docs_figures_test PRIVATE KLOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
