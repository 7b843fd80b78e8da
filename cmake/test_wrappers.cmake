# The exit status with which the tests' wrappers that make a private mount namespace
# (tests/peers/with_user_runtime_dir.sh, with_keyring.sh) say that none can be had here, after
# printing why: CTest counts the test as skipped, not failed.
set(QV_WRAPPER_SKIP_CODE 77)
