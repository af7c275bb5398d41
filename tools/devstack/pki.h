// SPDX-License-Identifier: MIT
// The stack's own certificate authority: made once per data folder, and a fresh server certificate for
// 127.0.0.1 and localhost signed by it at every start.
#pragma once

#include <filesystem>

#include "crypto.h"

namespace devstack {

struct Pki {
  std::filesystem::path
      ca_file;  // what clients trust (the launcher's extra CA file, the dev host's --ca-file)
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};

// Makes <data>/tls/ca.pem and its key when missing; the CA is kept across starts.
[[nodiscard]] Result<Pki> ensure_ca(const std::filesystem::path& data_dir);

// Issues a new server certificate from the CA (valid for 30 days) into <data>/tls/server.{pem,key}.
[[nodiscard]] Result<Pki> issue_server_certificate(const std::filesystem::path& data_dir);

}  // namespace devstack
