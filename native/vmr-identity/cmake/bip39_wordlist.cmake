# Turns the BIP39 English word list into a C++ table, refusing any file whose
# SHA-256 differs from the published list's.
# Inputs: WORDLIST (path), OUT (generated .cpp).
set(expected "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda")
file(SHA256 "${WORDLIST}" actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "${WORDLIST}: SHA-256 ${actual}, expected ${expected}")
endif()
file(STRINGS "${WORDLIST}" words)
list(LENGTH words count)
if(NOT count EQUAL 2048)
  message(FATAL_ERROR "${WORDLIST}: ${count} words, expected 2048")
endif()
set(body "")
foreach(w IN LISTS words)
  string(APPEND body "    \"${w}\",\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the BIP39 English word list; do not edit.\n#include \"vmr/identity/keys.h\"\n\nnamespace vmr::identity {\nconst char* const kBip39English[2048] = {\n${body}};\n}  // namespace vmr::identity\n")
file(RENAME "${OUT}.tmp" "${OUT}")
