# The LV2 bundle through the clients people use: ffmpeg's lv2 filter and
# GStreamer's LV2 elements, compared with klor-fx byte for byte. Skipped
# (exit 77) where neither client is installed; CI's "clients" stage
# installs both and runs this label.
if(TARGET klor-fx AND KLOR_BUILD_LV2 AND KLOR_SANITIZE STREQUAL "")
  add_test(NAME client_hosts
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/client_hosts_test.sh
                   $<TARGET_FILE:klor-fx> $<TARGET_FILE:klor_distortion>
                   ${PROJECT_BINARY_DIR}/lv2/bundles)
  set_tests_properties(client_hosts PROPERTIES LABELS "clients;lv2" SKIP_RETURN_CODE 77
                       TIMEOUT 300)
endif()
