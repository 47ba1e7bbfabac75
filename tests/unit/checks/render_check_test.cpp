#include "core/checks/render_check.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_checker.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::render_check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::fake_checker;

struct RunCheckTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  RenderReport run(std::string script, std::chrono::milliseconds deadline = 30s) {
    Options options;
    options.script_text = std::move(script);
    options.deadline = deadline;
    std::vector<StateToCheck> states = {{"s1", "One", "<Button />"}};
    return rt.block_on(run_check("react", tmp / "dist" / "bundle.js", std::move(states), std::move(options)));
  }
  std::string failure(std::string script, std::chrono::milliseconds deadline = 30s) {
    return testing::error_of([&] { run(std::move(script), deadline); });
  }
};

TEST_F(RunCheckTest, SendsTheEnvelopeToNodeWithTheMinimalEnvironment) {
  testing::ScopedEnv token("VELLUMTIDE_TOKEN", "tok-do-not-leak");
  testing::ScopedEnv dsn("WORKER_ERROR_DSN", "https://key@errors.example/1");
  Options options;
  options.script_text = fake_checker(R"(
      writeFileSync(process.env.TMPDIR + '/seen.json', JSON.stringify({
        argv: process.argv.slice(1), input, env: Object.keys(process.env).sort() }));
      console.log('{"ok":true,"results":[],"durationMs":5}');)");
  std::vector<StateToCheck> states = {{"s1", "One", std::string(300'000, 'x')}, {"s2", "Two é", "<A/>"}};
  // A path that is not UTF-8 is sent with the replacement character.
  const fs::path bundle = tmp / "d\xff" / "bundle.js";
  const RenderReport report = rt.block_on(run_check("vue", bundle, std::move(states), std::move(options)));
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.duration_ms, 5u);

  const auto seen = nlohmann::json::parse(testing::read_text(tmp / "seen.json"));
  ASSERT_EQ(seen["argv"].size(), 2u);
  const std::string script = seen["argv"][0];
  EXPECT_TRUE(script.starts_with(tmp.path().string() + "/vellumtide-render-check-")) << script;
  EXPECT_EQ(seen["argv"][1], "--stdin-json");
  const auto input = nlohmann::json::parse(seen["input"].get<std::string>());
  EXPECT_EQ(input["framework"], "vue");
  EXPECT_EQ(input["bundleJsPath"], tmp.path().string() + "/d\xef\xbf\xbd/bundle.js");
  ASSERT_EQ(input["states"].size(), 2u);
  EXPECT_EQ(input["states"][0]["code"].get<std::string>().size(), 300'000u);
  EXPECT_EQ(input["states"][1], (nlohmann::json{{"code", "<A/>"}, {"name", "Two é"}, {"stateId", "s2"}}));
  for (const auto& name : seen["env"])
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "TMPDIR" || name == "LANG") << name;
}

TEST_F(RunCheckTest, TheWholeOutputIsTheReport) {
  const RenderReport report = run(fake_checker(R"(
      process.stdout.write('\n  {"ok":false,"extra":1,"results":[{"stateId":"s1","name":"One","ok":false,)"
                                       R"("error":{"message":"m","category":"missing_context","module":null}},)"
                                       R"({"stateId":"s2","name":"Two","ok":true,"error":null}],)"
                                       R"("fatal":{"message":"f","module":"src/a.js:1:2"},"durationMs":12}\n\n');
      process.exitCode = 1;)"));
  EXPECT_FALSE(report.ok);
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].state_id, "s1");
  ASSERT_TRUE(report.results[0].error);
  EXPECT_EQ(report.results[0].error->category, "missing_context");
  EXPECT_EQ(report.results[0].error->module, std::nullopt);
  EXPECT_TRUE(report.results[1].ok);
  EXPECT_FALSE(report.results[1].error);
  ASSERT_TRUE(report.fatal);
  EXPECT_EQ(report.fatal->module, "src/a.js:1:2");
  EXPECT_EQ(report.duration_ms, 12u);

  const RenderReport defaults = run(fake_checker("console.log('{\"ok\":true}');"));
  EXPECT_TRUE(defaults.ok);
  EXPECT_TRUE(defaults.results.empty());
  EXPECT_EQ(defaults.duration_ms, 0u);
  EXPECT_FALSE(defaults.fatal);
}

TEST_F(RunCheckTest, FailuresOfTheRun) {
  struct {
    std::string body, expected, why;
  } cases[] = {
      {R"(process.stdout.write('{"ok":true}'); process.stderr.write('\n input.states must be an array\n');
          process.exitCode = 2;)",
       "render-check reported infra failure (exit 2): input.states must be an array", "exit 2, even with a report"},
      {R"(process.stdout.write(Buffer.from([0x7b, 0xff, 0x7d]));)", "render-check stdout was not valid UTF-8",
       "not UTF-8"},
      {R"(console.log('garbage');)", "parsing render-check output: garbage: …", "not JSON"},
      {R"(console.log('{"ok":true,"results":[{"name":"One","ok":true}]}');)",
       R"(parsing render-check output: {"ok":true,"results":[{"name":"One","ok":true}]}: field `results`: element 0: missing field `stateId`)",
       "an entry without stateId"},
      {R"(console.log('{"ok":true,"ok":false}');)", "parsing render-check output: {\"ok\":true,\"ok\":false}: …",
       "a key given twice"},
      {R"(console.log(''); process.exitCode = 1;)", "parsing render-check output: : …", "no output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = failure(fake_checker(c.body));
    if (c.expected.ends_with("…")) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(RunCheckTest, OutputPastTheLimitIsCutAndReported) {
  Options options;
  options.script_text = fake_checker(R"(
      process.stdout.write('{"ok":true,"results":[' + '{"stateId":"s","name":"n","ok":true},'.repeat(40000));
      process.stdout.write('{"stateId":"s","name":"n","ok":true}]}\n');)");
  options.max_output_bytes = 64 * 1024;
  std::vector<StateToCheck> states;
  const std::string got = testing::error_of(
      [&] { rt.block_on(run_check("react", tmp / "bundle.js", std::move(states), std::move(options))); });
  EXPECT_EQ(got, "render-check printed more than its output limit");
}

TEST_F(RunCheckTest, AHangIsKilledAtTheDeadline) {
  const std::string got = failure(fake_checker(R"(
      writeFileSync(process.env.TMPDIR + '/pid', String(process.pid));
      setInterval(() => {}, 1000);)"),
                                  1s);
  EXPECT_EQ(got, "render-check exceeded 1s deadline");
  const pid_t pid = std::stoi(testing::read_text(tmp / "pid"));
  EXPECT_NE(::kill(pid, 0), 0) << "the child outlived the run";
}

TEST_F(RunCheckTest, ANodeThatCannotStart) {
  Options options;
  options.script_text = fake_checker("");
  options.program = (tmp / "no-such-node").string();
  std::vector<StateToCheck> states;
  const std::string got = testing::error_of(
      [&] { rt.block_on(run_check("react", tmp / "bundle.js", std::move(states), std::move(options))); });
  EXPECT_TRUE(got.starts_with("spawning `" + (tmp / "no-such-node").string() + " " + tmp.path().string() +
                              "/vellumtide-render-check-"))
      << got;
}

}  // namespace
}  // namespace vellumtide::render_check
