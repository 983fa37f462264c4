/*
 * Hands the arguments to run_program and returns its exit status.
 */
#include "src/startup.hpp"

int main(int argc, char** argv) { return updater_bootstrap::run_program(argc, argv); }
