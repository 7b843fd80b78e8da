# The configuration, cache and data folders of every test (XDG_CONFIG_HOME, XDG_CACHE_HOME,
# XDG_DATA_HOME) are scratch folders under the build tree, never the user's own: CTest sets them in
# its own environment when it loads the test list, so every test, its peers and whatever they start
# (the web view's cache and data folders, the browsers, wine) inherit them. A test that needs folders
# of its own still sets them itself. npm writes a log of each run under ~/.npm whatever those say:
# the console's test runs keep theirs here too.
set(QV_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${QV_TEST_HOME}/config ${QV_TEST_HOME}/cache ${QV_TEST_HOME}/data)
file(WRITE ${CMAKE_BINARY_DIR}/test-home.cmake
     "set(ENV{XDG_CONFIG_HOME} \"${QV_TEST_HOME}/config\")\n"
     "set(ENV{XDG_CACHE_HOME} \"${QV_TEST_HOME}/cache\")\n"
     "set(ENV{XDG_DATA_HOME} \"${QV_TEST_HOME}/data\")\n"
     "set(ENV{npm_config_logs_dir} \"${QV_TEST_HOME}/npm-logs\")\n"
     "set(ENV{npm_config_update_notifier} \"false\")\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/test-home.cmake)
