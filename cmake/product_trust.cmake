# Where the companion's embedded product trust comes from, decided once when
# the build is configured:
#
#   -DQS_PRODUCT_TRUST_FILE=<file>   a product build: the trust file's values
#   -DQS_TEST_TRUST=ON               a test build: the trust factory's "test"
#                                    channel set, generated at build time
#
# The test set is signed with keys made from seeds anyone can recreate, so a
# build never falls back to it silently: naming neither (or both) stops the
# configure. Also runs in script mode (cmake -P) with the two variables given
# on the command line, which is how its test drives it.

function(qs_check_product_trust)
  if(QS_PRODUCT_TRUST_FILE AND QS_TEST_TRUST)
    message(FATAL_ERROR
      "Both QS_PRODUCT_TRUST_FILE and QS_TEST_TRUST=ON are set: a build carries one trust. "
      "Drop -DQS_TEST_TRUST=ON for a product build, or clear QS_PRODUCT_TRUST_FILE for a test "
      "build.")
  endif()
  if(NOT QS_PRODUCT_TRUST_FILE AND NOT QS_TEST_TRUST)
    message(FATAL_ERROR
      "No embedded product trust chosen. Name the product's trust file with "
      "-DQS_PRODUCT_TRUST_FILE=/path/to/product-trust.txt, or configure a test build with "
      "-DQS_TEST_TRUST=ON (publicly signable test keys, never for release; scripts/build.sh "
      "does this).")
  endif()
  if(QS_PRODUCT_TRUST_FILE AND NOT EXISTS "${QS_PRODUCT_TRUST_FILE}")
    message(FATAL_ERROR "QS_PRODUCT_TRUST_FILE names no file: ${QS_PRODUCT_TRUST_FILE}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qs_check_product_trust()
endif()
