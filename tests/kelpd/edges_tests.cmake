# Tests of the daemon's edges: the TLS server-name reader, the pages, the
# hook script and the network-namespace house.
#   kelpd_sni_test    real openssl ClientHellos (fixtures and live from a
#                     loopback listener), split and cut, and broken ones
#   kelpd_pages_test  the three pages with markup and oversized values

zv_add_gtest(NAME kelpd_sni_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sni_test.cpp LIBS kelpd_edges TIMEOUT 60)
if(TARGET kelpd_sni_test)
  target_compile_definitions(kelpd_sni_test PRIVATE KELPD_SNI_CORPUS="${CMAKE_CURRENT_LIST_DIR}/sni_fixtures/corpus/kelpd_sni_fuzzer")
endif()

# The reader's source is compiled into the harness so that libFuzzer sees
# its branches; the real ClientHellos of the test are its seeds.
zv_add_fuzzer(NAME kelpd_sni_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/sni_fuzzer.cpp
              ${PROJECT_SOURCE_DIR}/kelpd/kelpd_sni.cpp LIBS)
if(TARGET kelpd_sni_fuzzer)
  target_include_directories(kelpd_sni_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/kelpd)
endif()

zv_add_gtest(NAME kelpd_names_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp LIBS kelpd_edges TIMEOUT 60)
if(TARGET kelpd_names_test)
  target_compile_definitions(kelpd_names_test PRIVATE KELPD_LISTS_DIR="${PROJECT_SOURCE_DIR}/kelpd/lists")
endif()

zv_add_fuzzer(NAME kelpd_names_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/names_fuzzer.cpp
              ${PROJECT_SOURCE_DIR}/kelpd/kelpd_names.cpp LIBS)
if(TARGET kelpd_names_fuzzer)
  target_include_directories(kelpd_names_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/kelpd)
endif()

zv_add_gtest(NAME kelpd_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp LIBS kelpd_edges TIMEOUT 60)
if(TARGET kelpd_pages_test)
  target_compile_definitions(kelpd_pages_test PRIVATE KELPD_HTML_DIR="${CMAKE_BINARY_DIR}/kelpd/html")
  add_dependencies(kelpd_pages_test kelpd_templates)
endif()

# The hook script in a network namespace of its own, with a stand-in
# daemon; native only: it runs the host's store tool and nft.
zv_add_gtest(NAME kelpd_installipt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/installipt_test.cpp LABELS native
             TIMEOUT 120)
if(TARGET kelpd_installipt_test)
  target_compile_definitions(kelpd_installipt_test PRIVATE
    KELPD_INSTALLIPT="${CMAKE_BINARY_DIR}/kelpd/installipt.sh" KELPD_ZVCFG="$<TARGET_FILE:zvcfg_tool>"
    KELPD_ZVRESOLVE="$<TARGET_FILE:zvresolve>")
  add_dependencies(kelpd_installipt_test zvcfg_tool zvresolve)
endif()

# The house: the daemon between a LAN namespace and an internet namespace,
# behind the rules of installipt.sh. Native only: it runs the built daemon
# as the router would and the host's nft, lighttpd and openssl.
if(TARGET kelpd)
  zv_add_gtest(NAME kelpd_house_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/house_test.cpp ${PROJECT_SOURCE_DIR}/tests/decision/decision_fixture.cpp
               LIBS zvfilter LABELS native TIMEOUT 120)
  if(TARGET kelpd_house_test)
    target_include_directories(kelpd_house_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/decision)
    # The rating stand-in's clock goes through time(); the real one here.
    target_link_options(kelpd_house_test PRIVATE -Wl,--wrap=time)
    target_compile_definitions(kelpd_house_test PRIVATE
      KELPD_HOUSE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/house.sh"
      KELPD_PROGRAM="$<TARGET_FILE:kelpd>"
      KELPD_INSTALLIPT="${CMAKE_BINARY_DIR}/kelpd/installipt.sh"
      KELPD_ZVCFG="$<TARGET_FILE:zvcfg_tool>"
      KELPD_ZVRESOLVE="$<TARGET_FILE:zvresolve>"
      KELPD_HTML_DIR="${CMAKE_BINARY_DIR}/kelpd/html")
    add_dependencies(kelpd_house_test kelpd zvcfg_tool zvresolve kelpd_templates)
  endif()
endif()

# The names a request gives, in the house: a shared host that says which
# site it served, the name rules, ECH, the alternative web ports.
if(TARGET kelpd)
  zv_add_gtest(NAME kelpd_names_house_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/names_house_test.cpp ${PROJECT_SOURCE_DIR}/tests/decision/decision_fixture.cpp
               LIBS zvfilter kelpd_edges LABELS native TIMEOUT 180)
  if(TARGET kelpd_names_house_test)
    target_include_directories(kelpd_names_house_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/decision)
    target_link_options(kelpd_names_house_test PRIVATE -Wl,--wrap=time)
    target_compile_definitions(kelpd_names_house_test PRIVATE
      KELPD_HOUSE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/house.sh"
      KELPD_PROGRAM="$<TARGET_FILE:kelpd>"
      KELPD_INSTALLIPT="${CMAKE_BINARY_DIR}/kelpd/installipt.sh"
      KELPD_ZVCFG="$<TARGET_FILE:zvcfg_tool>"
      KELPD_ZVRESOLVE="$<TARGET_FILE:zvresolve>"
      KELPD_LISTS_DIR="${PROJECT_SOURCE_DIR}/kelpd/lists"
      KELPD_HTML_DIR="${CMAKE_BINARY_DIR}/kelpd/html")
    add_dependencies(kelpd_names_house_test kelpd zvcfg_tool zvresolve kelpd_templates)
  endif()
endif()

# Chromium with kelpd as its proxy: the block page renders; the screenshot
# stays in this build folder (kelpd-block-page.png). Needs node, chromium
# and tests/browser/node_modules (npm ci there).
if(TARGET kelpd AND ZV_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  find_program(KELPD_NODE node)
  find_program(KELPD_CHROMIUM chromium)
  if(KELPD_NODE AND KELPD_CHROMIUM AND EXISTS ${PROJECT_SOURCE_DIR}/tests/browser/node_modules/playwright-core)
    add_test(NAME kelpd_browser_block_page
             COMMAND ${KELPD_NODE} ${CMAKE_CURRENT_LIST_DIR}/browser_block.test.js $<TARGET_FILE:kelpd>
                     ${CMAKE_BINARY_DIR}/kelpd/html $<TARGET_FILE:zvcfg_tool> ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(kelpd_browser_block_page PROPERTIES
                         LABELS "browser;native" TIMEOUT 120 SKIP_RETURN_CODE 77)
  else()
    message(STATUS "kelpd browser test not registered: needs node, chromium and tests/browser/node_modules")
  endif()
endif()

# Any host, path and user name in the three pages.
zv_add_fuzzer(NAME kelpd_pages_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages_fuzzer.cpp
              ${PROJECT_SOURCE_DIR}/kelpd/kelpd_pages.cpp LIBS zvfilter)
if(TARGET kelpd_pages_fuzzer)
  target_include_directories(kelpd_pages_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/kelpd)
endif()

# The router's DNS in the house: real dnsmasq as the router's and as the
# world's DNS, dig on the LAN, behind installipt.sh install. Native only,
# like the house above.
if(TARGET kelpd)
  zv_add_gtest(NAME kelpd_dns_house_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_house_test.cpp LABELS native
               TIMEOUT 120)
  if(TARGET kelpd_dns_house_test)
    target_compile_definitions(kelpd_dns_house_test PRIVATE
      KELPD_HOUSE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/house.sh"
      KELPD_PROGRAM="$<TARGET_FILE:kelpd>"
      KELPD_INSTALLIPT="${CMAKE_BINARY_DIR}/kelpd/installipt.sh"
      KELPD_ZVCFG="$<TARGET_FILE:zvcfg_tool>"
      KELPD_ZVRESOLVE="$<TARGET_FILE:zvresolve>"
      KELPD_HTML_DIR="${CMAKE_BINARY_DIR}/kelpd/html")
    add_dependencies(kelpd_dns_house_test kelpd zvcfg_tool zvresolve kelpd_templates)
  endif()
endif()
