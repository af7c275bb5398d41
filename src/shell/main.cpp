// SPDX-License-Identifier: MIT
// The program a player starts.
#include "shell/app.h"

int main(int argc, char** argv) {
  return shell::run(argc, argv);
}
