/*
 * Passes the arguments, the environment lookup and the standard streams to setup_cli::main_with,
 * whose result becomes the exit status.
 */
#include "setup_cli.h"

#include "platform.h"
#include "program.h"

#include <iostream>

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  kalvero::platform::prepare_standard_streams();
  return kalvero::setup_cli::main_with(kalvero::program::arguments(argc, argv),
                                       kalvero::program::process_environment, std::cin, std::cout,
                                       std::cerr);
}
