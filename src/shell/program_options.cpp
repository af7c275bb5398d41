// SPDX-License-Identifier: MIT
#include "shell/program_options.h"

namespace shell {

// Compares each argument in turn with the known options, writes the answer to `out` from the
// settings alone, and returns at the first match, so `--version --help` prints only the version.
std::optional<int> answer_program_options(const std::vector<std::string>& arguments,
                                          const core::Settings& settings, std::ostream& out) {
  for (const auto& argument : arguments) {
    // Whole strings are compared: `-hx` or `--help=all` does not match and the scan moves on.
    if (argument == "--help" || argument == "-h") {
      out << "Usage: brisvane-launcher [--help | --version]\n"
             "\n"
             "Opens the "
          << settings.product_name
          << " window: sign in with a Brisvane account, install or update the\n"
             "Brisvane Simulator, and play it.\n"
             "\n"
             "  -h, --help     print this help and exit\n"
             "      --version  print the launcher's version and exit\n"
             "\n"
             "Saved accounts and installed versions: ~/.config/com.brisvane.launcher/config.json\n"
             "The game and its content: ~/.local/share/com.brisvane.launcher/\n"
             "Report problems through "
          << (settings.website_base_url.empty() ? std::string("the publisher's website")
                                                : settings.website_base_url)
          << "\nSee brisvane-launcher(6) for more.\n";
      // Pushes the text out of the stream's buffer before the caller gets the status.
      out.flush();
      return 0;
    }
    if (argument == "--version") {
      out << "brisvane-launcher " << settings.version << '\n';
      out.flush();
      return 0;
    }
  }
  // Reached for an empty list too; distinct from 0, which means an option was answered.
  return std::nullopt;
}

}  // namespace shell
