// SPDX-License-Identifier: MIT
// The program a player starts.
#include <iostream>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/program_options.h"

int main(int argc, char** argv) {
  // --help and --version answer before the window or any folder exists.
  if (auto status = shell::answer_program_options(std::vector<std::string>(argv + 1, argv + argc),
                                                  core::compiled_settings(), std::cout))
    return *status;
  shell::run(argc, argv);
}
