// SPDX-License-Identifier: MIT
// The program a player starts.
#include "shell/app.h"

int main(int argc, char** argv) {
  shell::run(argc, argv);
}
