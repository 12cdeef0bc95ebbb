# Sanitizer builds: FW_SANITIZE=address (ASan and UBSan, `make test-asan`, in
# build-asan/) or FW_SANITIZE=thread (TSan, `make test-tsan`, in build-tsan/).
# Every target of ours is built with the sanitizer. The interpreters are not, so
# a Python test preloads the sanitizer runtime, and libstdc++ with it (python does
# not link libstdc++, and the runtime's C++ interceptors need it loaded first).
# Python 3 runs on plain malloc (PYTHONMALLOC=malloc) so that ASan sees every
# allocation and LeakSanitizer can judge them; Python 2 has no such switch, so
# its runs check for everything but leaks. What is not ours is suppressed by the
# commented files in cmake/sanitizers/.
set(FW_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan), or empty")

# test-tsan's run: sixteen devices at once through the modules, on both
# interpreters (the production test that drives them, each on its own worker).
function(fw_sanitizer_tests)
  if(NOT FW_SANITIZE STREQUAL "thread")
    return()
  endif()
  foreach(ver ${FW_PYTHONS})
    fw_python_executable(${ver} exe)
    add_test(NAME tsan_sixteen_devices_py${ver}
             COMMAND "${exe}" -m unittest test_production.ManyDevicesAtOnce
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/production/tests)
    set_tests_properties(tsan_sixteen_devices_py${ver} PROPERTIES LABELS tsan TIMEOUT 900
      ENVIRONMENT "PYTHONPATH=${FW_MODULE_DIR}:${CMAKE_SOURCE_DIR}/production/tests:${CMAKE_SOURCE_DIR}/tests/support:${CMAKE_SOURCE_DIR}/native/python;FW_BUILD_DIR=${CMAKE_BINARY_DIR};FW_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${FW_SANITIZER_ENV_PY${ver}}")
  endforeach()
endfunction()

set(FW_SANITIZER_ENV_PY2 "")
set(FW_SANITIZER_ENV_PY3 "")
if(FW_SANITIZE STREQUAL "")
  return()
endif()

set(_supp ${CMAKE_SOURCE_DIR}/cmake/sanitizers)
function(_fw_runtime name out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_path "${_path}" REALPATH)
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "${name} not found for ${CMAKE_CXX_COMPILER}")
  endif()
  set(${out} "${_path}" PARENT_SCOPE)
endfunction()
_fw_runtime(libstdc++.so _stdcxx)

if(FW_SANITIZE STREQUAL "address")
  set(_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  _fw_runtime(libasan.so _runtime)
  # A report ends the process with a failure, so no report goes unnoticed.
  # use_tls=0: the leak check at exit does not take thread-local storage as roots.
  # Its walk of the dynamic thread-local blocks of loaded libraries reads this
  # glibc's thread vectors wrongly and crashes the check itself ("Tracer caught
  # signal 11"), depending on where the process's memory happens to lie. Without
  # it the check is stricter, not weaker: what only thread-local storage holds is
  # reported, and lsan.supp names the loader's own such blocks.
  set(_common "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_init_order=1"
              "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${_supp}/ubsan.supp"
              "LSAN_OPTIONS=suppressions=${_supp}/lsan.supp:print_suppressions=0:use_tls=0")
  set(FW_SANITIZER_ENV_PY2 "LD_PRELOAD=${_runtime}:${_stdcxx}" ${_common})
  list(TRANSFORM FW_SANITIZER_ENV_PY2 REPLACE "^ASAN_OPTIONS=" "ASAN_OPTIONS=detect_leaks=0:")
  set(FW_SANITIZER_ENV_PY3 "LD_PRELOAD=${_runtime}:${_stdcxx}" "PYTHONMALLOC=malloc" ${_common})
  list(TRANSFORM FW_SANITIZER_ENV_PY3 REPLACE "^ASAN_OPTIONS=" "ASAN_OPTIONS=detect_leaks=1:")
elseif(FW_SANITIZE STREQUAL "thread")
  set(_flags -fsanitize=thread -fno-omit-frame-pointer)
  _fw_runtime(libtsan.so _runtime)
  set(FW_SANITIZER_ENV_PY2 "LD_PRELOAD=${_runtime}:${_stdcxx}"
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_supp}/tsan.supp")
  set(FW_SANITIZER_ENV_PY3 ${FW_SANITIZER_ENV_PY2})
else()
  message(FATAL_ERROR "FW_SANITIZE must be address, thread or empty, not ${FW_SANITIZE}")
endif()
add_compile_options(${_flags})
add_link_options(${_flags})
message(STATUS "Sanitizer build: ${FW_SANITIZE} (${_runtime})")
