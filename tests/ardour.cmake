# KLOR Distortion inside Ardour (tests/ardour/): a headless session on the
# Dummy backend bounces a take through the LV2 bundle, plain, anti-aliased
# and with each preset, compared with klor-fx bit for bit. Skipped (exit 77,
# with the reason on its output) where Ardour is not installed, as in a
# plain `make check`; CI's "clients" stage installs Ardour and fails on a skip.
if(TARGET klor-fx AND KLOR_BUILD_LV2 AND KLOR_SANITIZE STREQUAL "")
  add_test(NAME ardour_bounce
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ardour/ardour_test.sh
                   $<TARGET_FILE:klor-fx> ${PROJECT_BINARY_DIR}/lv2/bundles)
  set_tests_properties(ardour_bounce PROPERTIES LABELS "ardour;clients;lv2" SKIP_RETURN_CODE 77
                       TIMEOUT 600)
endif()
