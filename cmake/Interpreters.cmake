# Finds the two interpreters every module is built for: Python 2.7 (the host tool's)
# and the python3 on PATH. Both are required; a missing one stops the configure step.

# Python 2.7: a python2.7 on PATH that really runs (a pyenv shim that only says
# "command not found" does not count), else pyenv's 2.7.18.
find_program(FW_PYTHON27_ON_PATH NAMES python2.7)
set(_py27_ok FALSE)
if(FW_PYTHON27_ON_PATH)
  execute_process(COMMAND "${FW_PYTHON27_ON_PATH}" -c "import sys; print(sys.prefix)"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _prefix ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0)
    set(_py27_ok TRUE)
    set(Python2_ROOT_DIR "${_prefix}")
  endif()
endif()
if(NOT _py27_ok)
  execute_process(COMMAND pyenv prefix 2.7.18 RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _prefix ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    # pyenv itself may not be on PATH (a bare CI shell): look where it installs.
    if(DEFINED ENV{PYENV_ROOT})
      set(_prefix "$ENV{PYENV_ROOT}/versions/2.7.18")
    else()
      set(_prefix "$ENV{HOME}/.pyenv/versions/2.7.18")
    endif()
    set(_rc 0)
  endif()
  if(_rc EQUAL 0 AND EXISTS "${_prefix}/bin/python2.7")
    set(Python2_ROOT_DIR "${_prefix}")
  else()
    message(FATAL_ERROR
      "Python 2.7 not found: put a working python2.7 on PATH, or install it with pyenv "
      "(pyenv install 2.7.18). The host tool's interpreter is 2.7, so the build needs it.")
  endif()
endif()
set(Python2_FIND_STRATEGY LOCATION)
find_package(Python2 2.7 EXACT COMPONENTS Interpreter Development)
if(NOT Python2_FOUND)
  message(FATAL_ERROR "Python 2.7 headers or library not found under ${Python2_ROOT_DIR}")
endif()

# Python 3: the python3 on PATH, resolved to the real executable behind any shim.
find_program(FW_PYTHON3_ON_PATH NAMES python3)
if(NOT FW_PYTHON3_ON_PATH)
  message(FATAL_ERROR "python3 not found on PATH")
endif()
execute_process(COMMAND "${FW_PYTHON3_ON_PATH}" -c "import sys; print(sys.executable)"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _py3exe ERROR_QUIET
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "python3 on PATH (${FW_PYTHON3_ON_PATH}) does not run")
endif()
set(Python3_EXECUTABLE "${_py3exe}")
find_package(Python3 COMPONENTS Interpreter Development.Module)
if(NOT Python3_FOUND)
  message(FATAL_ERROR "Python 3 headers not found for ${_py3exe}")
endif()
execute_process(COMMAND "${Python3_EXECUTABLE}" -c
                "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
                OUTPUT_VARIABLE FW_PY3_EXT_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE)

message(STATUS "Python 2: ${Python2_EXECUTABLE} (${Python2_INCLUDE_DIRS})")
message(STATUS "Python 3: ${Python3_EXECUTABLE} (${Python3_INCLUDE_DIRS}, ${FW_PY3_EXT_SUFFIX})")

set(FW_PYTHONS 2 3)
set(FW_MODULE_DIR "${CMAKE_BINARY_DIR}/modules")
set(FW_NATIVE_DIR "${CMAKE_BINARY_DIR}/native")

# Include directories and the interpreter for one of the two Pythons.
function(fw_python_includes ver out)
  if(ver EQUAL 2)
    set(${out} "${Python2_INCLUDE_DIRS}" PARENT_SCOPE)
  else()
    set(${out} "${Python3_INCLUDE_DIRS}" PARENT_SCOPE)
  endif()
endfunction()

function(fw_python_executable ver out)
  if(ver EQUAL 2)
    set(${out} "${Python2_EXECUTABLE}" PARENT_SCOPE)
  else()
    set(${out} "${Python3_EXECUTABLE}" PARENT_SCOPE)
  endif()
endfunction()

# fw_python_module(NAME <import name> SOURCES ... [LIBS ...])
# Builds the module once per interpreter, named as that interpreter imports it
# (NAME.so for 2.7, NAME.cpython-3XY-<platform>.so for 3), all into one folder.
# Creates targets <NAME>_py2 and <NAME>_py3; LIBS may name per-interpreter
# libraries with the suffix placeholder @PY@ (e.g. fwcommon_py@PY@).
function(fw_python_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;LIBS" ${ARGN})
  foreach(ver ${FW_PYTHONS})
    set(tgt ${M_NAME}_py${ver})
    add_library(${tgt} MODULE ${M_SOURCES})
    fw_python_includes(${ver} incs)
    target_include_directories(${tgt} SYSTEM PRIVATE ${incs})
    set(libs "")
    foreach(l ${M_LIBS})
      string(REPLACE "@PY@" "${ver}" l "${l}")
      list(APPEND libs ${l})
    endforeach()
    target_link_libraries(${tgt} PRIVATE ${libs})
    if(ver EQUAL 2)
      set(suffix ".so")
    else()
      set(suffix "${FW_PY3_EXT_SUFFIX}")
    endif()
    set_target_properties(${tgt} PROPERTIES
      PREFIX "" OUTPUT_NAME "${M_NAME}" SUFFIX "${suffix}"
      LIBRARY_OUTPUT_DIRECTORY "${FW_MODULE_DIR}"
      CXX_VISIBILITY_PRESET hidden)
  endforeach()
endfunction()

# fw_python_tests(NAME <test name> DIR <folder of test_*.py>)
# Registers the folder's unittest modules with CTest once per interpreter.
function(fw_python_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "" ${ARGN})
  foreach(ver ${FW_PYTHONS})
    fw_python_executable(${ver} exe)
    add_test(NAME ${T_NAME}_py${ver}
             COMMAND "${exe}" -m unittest discover -s "${T_DIR}" -p "test_*.py")
    set(env "PYTHONPATH=${FW_MODULE_DIR}:${CMAKE_SOURCE_DIR}/tests/support:${CMAKE_SOURCE_DIR}/native/python"
            "FW_BUILD_DIR=${CMAKE_BINARY_DIR}" "FW_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "PYTHONDONTWRITEBYTECODE=1"
            ${FW_SANITIZER_ENV_PY${ver}})  # the sanitizer runtime in a sanitizer build (cmake/Sanitizers.cmake)
    set_tests_properties(${T_NAME}_py${ver} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  endforeach()
endfunction()
