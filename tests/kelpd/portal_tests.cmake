# The portal's seams in the daemon on loopback: form bodies, the explicit
# proxy naming the portal, the login redirect.
kelpd_test(kelpd_portal_proxy_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_proxy_test.cpp TIMEOUT 60)
if(TARGET kelpd_portal_proxy_test)
  target_compile_definitions(kelpd_portal_proxy_test PRIVATE PORTAL_HTML_DIR="${ZV_PORTAL_HTML_DIR}")
  add_dependencies(kelpd_portal_proxy_test zv_portal_templates)
endif()

# Daily time budgets through the daemon: the refusal, the top-up form of
# the block page, the busy tunnel closed when the time is up.
kelpd_test(kelpd_budget_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/budget_test.cpp TIMEOUT 150)
if(TARGET kelpd_budget_test)
  target_compile_definitions(kelpd_budget_test PRIVATE PORTAL_HTML_DIR="${ZV_PORTAL_HTML_DIR}")
  add_dependencies(kelpd_budget_test zv_portal_templates)
endif()

# Logging in and the parents' pause through the daemon, in the namespace
# house (house.sh). Native only: it runs the built daemon as the router
# would and the host's nft, lighttpd, openssl and curl. One program, run
# twice: the curl cases, and the Chromium cases (label browser; they skip
# without node, chromium and tests/browser/node_modules). The screenshots
# stay in this build folder.
if(TARGET kelpd)
  kelpd_test(kelpd_portal_house_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_house_test.cpp TIMEOUT 120
             LABELS native)
  if(TARGET kelpd_portal_house_test)
    target_link_libraries(kelpd_portal_house_test PRIVATE libzvClientInfo)
    target_compile_definitions(kelpd_portal_house_test PRIVATE
      KELPD_HOUSE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/house.sh"
      KELPD_INSTALLIPT="${CMAKE_BINARY_DIR}/kelpd/installipt.sh"
      KELPD_ZVCFG="$<TARGET_FILE:zvcfg_tool>"
      KELPD_ZVRESOLVE="$<TARGET_FILE:zvresolve>"
      PORTAL_HTML_DIR="${ZV_PORTAL_HTML_DIR}"
      PORTAL_BROWSER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/portal_browser.js"
      PORTAL_BROWSER_MODULES="${PROJECT_SOURCE_DIR}/tests/browser/node_modules"
      PORTAL_SHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    add_dependencies(kelpd_portal_house_test zvcfg_tool zvresolve zv_portal_templates)
    set_tests_properties(kelpd_portal_house_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-*Chromium*")
    add_test(NAME kelpd_portal_browser_test COMMAND kelpd_portal_house_test --gtest_filter=*Chromium*)
    set_tests_properties(kelpd_portal_browser_test PROPERTIES LABELS "browser;native" TIMEOUT 120)
  endif()
endif()
