/*
 * Builds the certificate set by running openssl commands through the shell inside the temporary
 * folder. The constructor makes the CA first, because issue() signs each server request with
 * ca.pem and ca.key. A command that fails throws out of the constructor, so a finished object has
 * every file.
 */
#include "tests/support/certificates.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vellumtide::testing {

Certificates::Certificates() {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      "-keyout ca.key -out ca.pem");
  issue("good", "localhost", "DNS:localhost,IP:127.0.0.1");
  issue("wrong", "wrong.example", "DNS:wrong.example");
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout self.key -out self.pem");
}

void Certificates::issue(const std::string& name, const std::string& cn, const std::string& san) {
  // The names go in an extension file that the signing step below reads; the request itself
  // carries only the CN.
  write_text(dir_ / (name + ".ext"), "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
  run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN={0} "
                  "-keyout {1}.key -out {1}.csr",
                  cn, name));
  run(fmt::format("openssl x509 -req -in {0}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile {0}.ext -out {0}.pem",
                  name));
}

void Certificates::run(const std::string& command) {
  // Fixed commands of our own in a folder we made: no outside text.
  std::string full = fmt::format("cd '{}' && {} 2>/dev/null", dir_.path().string(), command);
  // The shell's && also makes a failed cd count as a failure.
  if (std::system(full.c_str()) != 0)
    throw Error(fmt::format("making test certificates failed: {}", command));
}

}  // namespace vellumtide::testing
