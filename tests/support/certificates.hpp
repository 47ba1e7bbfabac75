#pragma once
// Certificates made with `openssl` at test time in a temporary folder: a CA
// ("ca.pem"), a server certificate it signed for localhost and 127.0.0.1
// ("good"), one it signed for another host ("wrong"), and a self-signed one
// for localhost ("self"). Point SSL_CERT_FILE at `ca()` to trust the CA.

#include <filesystem>
#include <string>

#include "tests/support/temp.hpp"

namespace vellumtide::testing {

class Certificates {
 public:
  Certificates();

  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  // "<name>.pem" and "<name>.key".
  std::filesystem::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::filesystem::path key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  void issue(const std::string& name, const std::string& cn, const std::string& san);
  void run(const std::string& command);

  TempDir dir_;
};

}  // namespace vellumtide::testing
