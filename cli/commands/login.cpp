// `login` (password or browser hand-off) and `logout`.
#include "cli/commands/login.hpp"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cli/browser_login.hpp"
#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/prompt.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace {


// An unset variable gives nullopt and one set to nothing gives an empty string.
// login_deployment_url keeps the two apart, while the password and site lookups treat both as
// absent through non_empty.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  return value && !value->empty() ? value : std::nullopt;
}

std::string read_email() {
  if (!can_prompt()) {
    throw Error(
        "--email is required in non-interactive mode. Pass `--email <address>` (and provide the password via the "
        "`VELLUMTIDE_PASSWORD` env var).");
  }
  print_out("Email: ");
  std::string line;
  std::getline(std::cin, line);
  if (std::cin.bad()) {
    // Thrown to be caught at once: with_context takes just a label, so it needs an exception in
    // flight to attach "stdin" to. End of input sets eofbit and failbit, not badbit, and so does
    // not come here.
    try {
      throw Error("reading standard input failed");
    } catch (...) {
      with_context("stdin");
    }
  }
  return std::string(text::trim(line));
}

std::string read_password() {
  // The variable wins even at a terminal, so a script and a person with it set take the same path
  // without a prompt.
  if (auto password = non_empty(env("VELLUMTIDE_PASSWORD")))
    return *password;
  if (!can_prompt())
    throw Error("Password not provided in non-interactive mode. Set the `VELLUMTIDE_PASSWORD` env var, or run interactively.");
  return context("reading password", [] { return prompt::password(process_terminal(), "Password"); });
}

// The parameters are taken by value because the coroutine outlives suspension at the sign-in
// request; references could dangle by then. Both prompts run before the client is built, so
// missing input fails without a request.
asio::awaitable<void> password_login(Login args, std::string deployment_url) {
  std::string email = args.email ? *args.email : read_email();
  std::string password = read_password();
  convex_client::ConvexHttpClient client(deployment_url);
  convex_client::SignInResult result =
      co_await client.sign_in_password(std::move(email), std::move(password), args.signup);
  if (!result.tokens)
    throw Error("sign-in returned no tokens (flow may need extra steps)");
  // Saves the client's base_url() rather than the `deployment_url` argument, so the stored record
  // names the same URL as the message below.
  auth::save_to(auth::current_store(), {
                                           .deployment_url = client.base_url(),
                                           .token = std::move(result.tokens->token),
                                           .refresh_token = std::move(result.tokens->refresh_token),
                                       });
  print_out(fmt::format("Signed in. Token saved for {}\n", client.base_url()));
}

asio::awaitable<void> browser_login(Login args, DeploymentChoice deployment) {
  // Settled before the hand-off starts, so a deployment from `--url` with no known site fails
  // here, with nothing opened or saved.
  std::string site_url = login_site_url(args, deployment, env("VELLUMTIDE_SITE_URL"));
  BrowserLoginOptions options;
  auth::StoredAuth record = co_await sign_in_via_browser(deployment.url, std::move(site_url), args.port.value_or(0),
                                                         !args.no_browser, std::move(options));
  auth::save_to(auth::current_store(), record);
  print_out(fmt::format("Signed in. Session saved for {}\n", record.deployment_url));
}

asio::awaitable<void> cmd_login(Login args) {
  DeploymentChoice deployment = login_deployment_url(args, env("VITE_CONVEX_URL"));
  if (choose_login_flow(args, env("VELLUMTIDE_PASSWORD"), can_prompt()) == LoginFlow::Password)
    co_await password_login(std::move(args), std::move(deployment.url));
  else
    co_await browser_login(std::move(args), std::move(deployment));
}

asio::awaitable<void> cmd_logout(Logout) {
  auth::clear();
  print_out("Signed out on this machine (including the desktop app).\n");
  // Nothing is awaited here, so this statement is what makes the function a coroutine and gives it
  // the awaitable the registry's handlers return.
  co_return;
}

}  // namespace

// The first match wins. `--email` with `--port` gives Password, because the port is looked at
// second; `--port` with a password in the environment gives Browser, because flags are tested
// before the environment.
LoginFlow choose_login_flow(const Login& args, const std::optional<std::string>& password_env, bool can_prompt) {
  if (args.email || args.signup)
    return LoginFlow::Password;
  if (args.no_browser || args.port)
    return LoginFlow::Browser;
  // With neither a terminal nor a password this still picks Password, and read_email or
  // read_password then fails with a message that says what to supply.
  if (non_empty(password_env) || !can_prompt)
    return LoginFlow::Password;
  return LoginFlow::Browser;
}

DeploymentChoice login_deployment_url(const Login& args, const std::optional<std::string>& url_env) {
  if (args.url)
    return {*args.url, true};
  if (url_env)
    return {*url_env, false};
  return {std::string(build_settings::kDefaultDeploymentUrl), false};
}

std::string login_site_url(const Login& args, const DeploymentChoice& deployment,
                           const std::optional<std::string>& site_env) {
  if (args.site_url)
    return *args.site_url;
  if (auto site = non_empty(site_env))
    return *site;
  // `from_flag` is true just for `--url`. A deployment from VITE_CONVEX_URL passes this test and
  // gets the build's site.
  if (deployment.from_flag) {
    throw Error(fmt::format(
        "`--url` points at a specific deployment, so I can't guess which host serves its sign-in page. Pass "
        "`--site-url <{}>` (or set VELLUMTIDE_SITE_URL), or sign in with a password: `vellumtide login --email "
        "<{}>`.",
        build_settings::kDefaultSiteUrl, kExampleEmail));
  }
  return std::string(build_settings::kDefaultSiteUrl);
}

void register_login_commands(Registry& registry) {
  registry.add<Login>(cmd_login);
  registry.add<Logout>(cmd_logout);
}

}  // namespace vellumtide::cli
