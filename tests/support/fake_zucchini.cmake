# The Zucchini stand-in that the deferred pass's tests run as their patcher.
add_executable(fake_zucchini ${CMAKE_CURRENT_LIST_DIR}/fake_zucchini.cpp)
ub_warnings(fake_zucchini)
