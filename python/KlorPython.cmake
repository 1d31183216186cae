# Finds what the klor Python package needs and says whether it can be built:
# sets KLOR_PYTHON_FOUND. Debian's python3 by default (a python3 earlier on
# PATH, such as pyenv's, usually has no numpy): -DPython3_EXECUTABLE=...
# chooses another. pybind11 is found through the same interpreter.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The python3 the klor package is built for")
endif()
set(KLOR_PYTHON_FOUND OFF)
find_package(Python3 COMPONENTS Interpreter Development.Module NumPy QUIET)
if(Python3_FOUND AND Python3_NumPy_FOUND)
  find_package(pybind11 CONFIG QUIET)
  if(pybind11_FOUND)
    set(KLOR_PYTHON_FOUND ON)
  endif()
endif()
