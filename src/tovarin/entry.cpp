/*
 * Process entry point: passes the arguments to run_process and returns its result as the exit
 * status.
 */
#include "tovarin/main.hpp"

int main(int argc, char** argv) { return tovarin::run_process(argc, argv); }
