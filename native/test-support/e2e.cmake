# vmr_add_e2e_tests(<prefix> <folder> <environment>)
#
# Registers the end-to-end test scripts <folder>/test_*.py with CTest, one
# test per case that e2e_cases.py lists (a test method, or a class whose
# methods share what its setUpClass started), named
# <prefix>_<script>.<case>, so that CTest runs the cases of one script side
# by side. Each case runs as `python3 <script> <case>` in <folder>, with
# <environment> (a ;-list of NAME=VALUE). Editing a script reconfigures.
set(VMR_E2E_CASES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/e2e_cases.py)

function(vmr_add_e2e_tests prefix folder environment)
  file(GLOB scripts CONFIGURE_DEPENDS ${folder}/test_*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scripts})
  execute_process(COMMAND /usr/bin/python3 ${VMR_E2E_CASES_SCRIPT} ${scripts}
                  WORKING_DIRECTORY ${folder}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the end-to-end tests in ${folder}: ${problem}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE "|" ";" parts "${line}")
    list(GET parts 0 script)
    list(GET parts 1 case)
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME ${prefix}_${name}.${case} COMMAND /usr/bin/python3 ${script} ${case}
             WORKING_DIRECTORY ${folder})
    set_tests_properties(${prefix}_${name}.${case} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 300)
  endforeach()
endfunction()
