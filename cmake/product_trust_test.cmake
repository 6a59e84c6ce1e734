# The configure-time trust choice of product_trust.cmake, one case a line:
# neither a trust file nor QS_TEST_TRUST fails and says how to fix it, both
# fail, a missing file fails, and either one alone passes. TRUST_FILE names an
# existing file of the source tree (its content is not read).
cmake_policy(VERSION 3.25)
set(module ${CMAKE_CURRENT_LIST_DIR}/product_trust.cmake)
set(failures 0)

function(expect name file test_trust want_ok want_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DQS_PRODUCT_TRUST_FILE=${file}" "-DQS_TEST_TRUST=${test_trust}"
            -P ${module}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(ok FALSE)
  if(status EQUAL 0)
    set(ok TRUE)
  endif()
  string(REPLACE "\n" " " said "${out}${err}")
  string(REGEX REPLACE " +" " " said "${said}")
  if(NOT ok STREQUAL want_ok)
    message(SEND_ERROR "${name}: configure ok=${ok}, want ${want_ok}: ${said}")
  elseif(want_text AND NOT said MATCHES "${want_text}")
    message(SEND_ERROR "${name}: message does not say \"${want_text}\": ${said}")
  endif()
endfunction()

expect("neither" "" OFF FALSE "-DQS_PRODUCT_TRUST_FILE=.*-DQS_TEST_TRUST=ON")
expect("neither, option unset" "" "" FALSE "No embedded product trust chosen")
expect("both" "${TRUST_FILE}" ON FALSE "Both QS_PRODUCT_TRUST_FILE and QS_TEST_TRUST=ON")
expect("missing file" "${CMAKE_CURRENT_LIST_DIR}/no-such-trust.txt" OFF FALSE "names no file")
expect("product file" "${TRUST_FILE}" OFF TRUE "")
expect("test trust" "" ON TRUE "")
