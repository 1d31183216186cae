# The LV2 bundle (lv2/): its Turtle validated, its files checked, both
# plug-ins driven through lilv and through lilv's lv2apply, the presets
# loaded, and the wrapper's pieces unit by unit. The bundle targets are defined in lv2/, which is
# configured after this directory; target names and $<TARGET_...>
# expressions resolve at generate time.
if(KLOR_BUILD_LV2 AND EXISTS ${PROJECT_SOURCE_DIR}/lv2/CMakeLists.txt)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KLOR_TEST_LILV REQUIRED IMPORTED_TARGET lilv-0)
  pkg_check_modules(KLOR_TEST_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
  find_program(KLOR_LV2APPLY lv2apply)
  if(NOT KLOR_LV2APPLY)
    set(KLOR_LV2APPLY "")
  endif()

  set(KLOR_LV2_TEST_DEFINITIONS
    KLOR_LV2_BUNDLE_DIR="$<TARGET_FILE_DIR:klor_lv2>"
    KLOR_LV2_WRAPPER_PATH="$<TARGET_FILE:klor_lv2>")

  klor_add_test(lv2_ramp_test SOURCES lv2_ramp_test.cpp LIBS klor_effect_chain LABELS lv2)
  klor_add_test(lv2_glue_test SOURCES lv2_glue_test.cpp LIBS klor_effect_chain LABELS lv2)

  klor_add_test(lv2_plugin_test SOURCES lv2_plugin_test.cpp lv2_lilv_host.h lv2_test_support.h
                LIBS klor_effect_chain PkgConfig::KLOR_TEST_LILV ${CMAKE_DL_LIBS} LABELS lv2)
  target_compile_definitions(lv2_plugin_test PRIVATE ${KLOR_LV2_TEST_DEFINITIONS})
  add_dependencies(lv2_plugin_test klor_lv2_bundle)

  # The newer controls, the presets and the anti-aliased mode, through lilv.
  foreach(name lv2_controls_test lv2_presets_test lv2_antialias_test)
    klor_add_test(${name} SOURCES ${name}.cpp lv2_lilv_host.h lv2_test_support.h
                  LIBS klor_host klor_effect_chain PkgConfig::KLOR_TEST_LILV ${CMAKE_DL_LIBS}
                  LABELS lv2)
    target_compile_definitions(${name} PRIVATE ${KLOR_LV2_TEST_DEFINITIONS})
    add_dependencies(${name} klor_lv2_bundle)
  endforeach()

  # Plain builds only: an uninstrumented lv2apply cannot load an
  # instrumented wrapper, the sanitizers own malloc and the mutex functions,
  # and hardening is judged on what ships (as in abi.cmake).
  if(KLOR_SANITIZE STREQUAL "")
    klor_add_test(lv2_apply_test SOURCES lv2_apply_test.cpp lv2_test_support.h
                  LIBS klor_host PkgConfig::KLOR_TEST_SNDFILE LABELS lv2)
    # klor-fx (klor-fx/, configured before this directory) is the second
    # reference when it is built.
    if(TARGET klor-fx)
      set(KLOR_LV2_FX_PATH $<TARGET_FILE:klor-fx>)
    else()
      set(KLOR_LV2_FX_PATH "")
    endif()
    target_compile_definitions(lv2_apply_test PRIVATE ${KLOR_LV2_TEST_DEFINITIONS}
                               KLOR_LV2APPLY="${KLOR_LV2APPLY}" KLOR_FX_PATH="${KLOR_LV2_FX_PATH}")
    add_dependencies(lv2_apply_test klor_lv2_bundle)
    if(TARGET klor-fx)
      add_dependencies(lv2_apply_test klor-fx)
    endif()

    # klor-fx and the LV2 plug-in side by side: one chain, the same samples.
    if(TARGET klor_fx_core)
      klor_add_test(chain_faces_test SOURCES chain_faces_test.cpp lv2_lilv_host.h
                    LIBS klor_fx_core klor_effect_chain PkgConfig::KLOR_TEST_LILV LABELS lv2)
      target_compile_definitions(chain_faces_test PRIVATE ${KLOR_LV2_TEST_DEFINITIONS})
      add_dependencies(chain_faces_test klor_lv2_bundle)
    endif()

    klor_add_test(lv2_realtime_test SOURCES lv2_realtime_test.cpp lv2_lilv_host.h
                  LIBS klor_host PkgConfig::KLOR_TEST_LILV ${CMAKE_DL_LIBS} LABELS lv2)
    target_compile_definitions(lv2_realtime_test PRIVATE ${KLOR_LV2_TEST_DEFINITIONS})
    add_dependencies(lv2_realtime_test klor_lv2_bundle)

    add_test(NAME lv2_hardening
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/abi/check-hardening.sh $<TARGET_FILE:klor_lv2>)
    set_tests_properties(lv2_hardening PROPERTIES LABELS lv2)
  endif()

  add_test(NAME lv2_validate
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/lv2_validate.sh $<TARGET_FILE_DIR:klor_lv2>)
  set_tests_properties(lv2_validate PROPERTIES LABELS lv2 SKIP_RETURN_CODE 77)
  add_test(NAME lv2_bundle
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/lv2_bundle.sh $<TARGET_FILE_DIR:klor_lv2>
                   $<TARGET_FILE:klor_distortion>)
  set_tests_properties(lv2_bundle PROPERTIES LABELS lv2)
endif()
