# The klor Python package: its samples against klor-fx's, klor-fx's file run
# from Python, threads, the installed package and the Dask example. Each
# suite runs under Debian's python3 with PYTHONPATH at the build tree's
# package. Not in sanitizer builds, whose runtimes the interpreter lacks.
if(TARGET _klor AND TARGET klor-fx AND KLOR_SANITIZE STREQUAL "")
  set(KLOR_PYTHON_TEST_ENV
    "PYTHONPATH=${PROJECT_BINARY_DIR}/python:${CMAKE_CURRENT_SOURCE_DIR}/python:${PROJECT_SOURCE_DIR}/examples"
    "KLOR_FX=$<TARGET_FILE:klor-fx>"
    "PYTHONDONTWRITEBYTECODE=1")
  foreach(suite distortion files threads dask)
    add_test(NAME python_${suite}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v test_${suite}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
    set_tests_properties(python_${suite} PROPERTIES LABELS "python" ENVIRONMENT "${KLOR_PYTHON_TEST_ENV}"
                         TIMEOUT 300)
  endforeach()
  set_tests_properties(python_dask PROPERTIES LABELS "python;dask" RUN_SERIAL ON)

  # Installs the module and the package (components runtime and python)
  # into a temporary prefix and imports the package from there.
  add_test(NAME python_install COMMAND ${Python3_EXECUTABLE} -m unittest -v test_install
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
  set_tests_properties(python_install PROPERTIES LABELS "python;install" TIMEOUT 300 ENVIRONMENT
    "${KLOR_PYTHON_TEST_ENV};KLOR_CMAKE=${CMAKE_COMMAND};KLOR_BUILD_DIR=${PROJECT_BINARY_DIR};KLOR_PYTHON_INSTALL_DIR=${KLOR_PYTHON_INSTALL_DIR}")
endif()
