/*
 * Hands the command line to make_bootloader_main and exits with its status.
 */
#include "sim/sdk/lib/tools.hpp"

int main(int argc, char** argv) { return vez_sim::make_bootloader_main({argv, static_cast<std::size_t>(argc)}); }
