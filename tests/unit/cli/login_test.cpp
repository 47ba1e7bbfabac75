// What `login` decides before it signs in: the flow, the deployment and the
// site of the hand-off page.

#include <gtest/gtest.h>

#include "cli/commands/login.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"

namespace vellumtide::cli {
namespace {

// Checks how `login` turns its parsed arguments and a few environment values into a flow, a
// deployment address and a site address. The environment values are passed in as optionals, so the
// tests can tell an unset variable from an empty one without touching the process environment. The
// flow is a single call per row, while the addresses take two: the choice made by
// login_deployment_url goes into login_site_url, which either returns a site or throws.
TEST(Login, FlowChoice) {
  using enum LoginFlow;
  struct Case {
    std::string why;
    Login args;
    std::optional<std::string> password_env;
    bool can_prompt;
    LoginFlow expected;
  };
  // Rows with two signals fix the precedence. An email or a signup wins over no_browser and port,
  // and no_browser wins over a password variable and a missing terminal. Port 0 still counts as
  // given: off a terminal it leads to Browser, where the bare row leads to Password.
  const std::vector<Case> cases = {
      {"nothing, on a terminal", {}, std::nullopt, true, Browser},
      {"empty password variable", {}, "", true, Browser},
      {"password variable", {}, "pw", true, Password},
      {"no terminal", {}, std::nullopt, false, Password},
      {"--email", {.email = "a@b.c"}, std::nullopt, true, Password},
      {"--signup", {.signup = true}, std::nullopt, true, Password},
      {"--no-browser with --email", {.email = "a@b.c", .no_browser = true}, std::nullopt, true, Password},
      {"--no-browser off a terminal with a password", {.no_browser = true}, "pw", false, Browser},
      {"--port off a terminal", {.port = 0}, std::nullopt, false, Browser},
      {"--port with --signup", {.signup = true, .port = 8123}, std::nullopt, false, Password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(choose_login_flow(c.args, c.password_env, c.can_prompt), c.expected);
  }
}

TEST(Login, DeploymentAndSiteUrls) {
  // Taken from the build settings, so the rows hold for whichever default addresses are compiled
  // in.
  const std::string site(build_settings::kDefaultSiteUrl);
  const std::string deployment(build_settings::kDefaultDeploymentUrl);
  struct Case {
    std::string why;
    Login args;
    std::optional<std::string> url_env;
    std::optional<std::string> site_env;
    std::string expected;  // "deployment | site", or "deployment | error"
  };
  // Where the address came from matters, not just its value. One from the environment still pairs
  // with the default site, while one from --url needs a site of its own.
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, std::nullopt, deployment + " | " + site},
      {"environment deployment keeps the default site", {}, "https://d.example", std::nullopt,
       "https://d.example | " + site},
      {"an empty deployment variable is used as it is", {}, "", std::nullopt, " | " + site},
      {"--url wins", {.url = "https://flag.example"}, "https://env.example", "https://s.example",
       "https://flag.example | https://s.example"},
      {"--url needs a site", {.url = "https://flag.example"}, std::nullopt, std::nullopt, "https://flag.example | error"},
      {"an empty site variable is unset", {.url = "https://flag.example"}, std::nullopt, "", "https://flag.example | error"},
      {"--site-url wins", {.url = "https://f.example", .site_url = "https://own.example"}, std::nullopt, "https://s.example",
       "https://f.example | https://own.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DeploymentChoice chosen = login_deployment_url(c.args, c.url_env);
    std::string site_or_error;
    // Only the site lookup may throw; an exception from login_deployment_url above would fail the
    // test.
    try {
      site_or_error = login_site_url(c.args, chosen, c.site_env);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "`--url` points at a specific deployment, so I can't guess which host serves its sign-in page. Pass "
                "`--site-url <" + site + ">` (or set VELLUMTIDE_SITE_URL), or sign in with a password: `vellumtide "
                "login --email <you@example.com>`.");
      // The marker joins the deployment in one string, so a row that expected a site but got an
      // error fails below, as does the reverse.
      site_or_error = "error";
    }
    EXPECT_EQ(chosen.url + " | " + site_or_error, c.expected);
  }
}

}  // namespace
}  // namespace vellumtide::cli
