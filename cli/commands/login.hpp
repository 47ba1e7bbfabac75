#pragma once
// `login` and `logout`: the choices `login` makes before it signs in.

#include <optional>
#include <string>

#include "cli/cmd.hpp"

namespace vellumtide::cli {

enum class LoginFlow { Password, Browser };

// `--email`/`--signup` pick the password; `--no-browser`/`--port` the
// browser; then a password in the environment or no terminal to ask on
// picks the password; else the browser.
LoginFlow choose_login_flow(const Login& args, const std::optional<std::string>& password_env, bool can_prompt);

struct DeploymentChoice {
  std::string url;
  bool from_flag = false;  // came from `--url`
};

// `--url`, else VITE_CONVEX_URL as it is (even empty), else the build's.
DeploymentChoice login_deployment_url(const Login& args, const std::optional<std::string>& url_env);

// `--site-url`, else a non-empty VELLUMTIDE_SITE_URL, else the build's,
// unless the deployment came from `--url`: that fails.
std::string login_site_url(const Login& args, const DeploymentChoice& deployment,
                           const std::optional<std::string>& site_env);

}  // namespace vellumtide::cli
