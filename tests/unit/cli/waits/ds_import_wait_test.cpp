// Design-system import runs: the record as the backend sends it, the two
// print forms, and the wait's endings with and without "idle" ending it.

#include "cli/waits/ds_import_wait.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "core/runtime/runtime.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
using convex_client::DesignSystemImportRun;
using json::Json;

// Goes through the client's own reader, so the cases also cover its defaults and its errors: a
// record without updatedAt, for example, prints as 0.0.
DesignSystemImportRun run_from(std::string_view text) {
  return convex_client::read_design_system_import_run(Json::parse(text));
}

TEST(DsImportPrinter, HumanAndJsonForms) {
  // Each record is checked in both forms. In the first, eight components are proposed and X has no
  // "included", which counts as not included, so 7 remain. An absent error or phase is left out of
  // the JSON, but a listed component without a category gets an explicit null. An idle run with a
  // generated manifest is reported as staged; the idle one without it is reported as stopped.
  struct {
    std::string record, text, json;
  } cases[] = {
      // Seven curated names: a row of six, then one; an excluded one is not shown.
      {R"({"_id":"r1","status":"idle","workspaceId":"w","repoSource":{"kind":"folder","label":"kit"},
          "currentPhase":"staging","generatedManifest":{"vellumtideYaml":"a","dsYaml":"b"},"updatedAt":5,
          "proposedComponents":[{"name":"A","included":true},{"name":"B","included":true,"category":"forms"},
            {"name":"C","included":true},{"name":"D","included":true},{"name":"E","included":true},
            {"name":"F","included":true},{"name":"X"},{"name":"G","included":true}]})",
       "Run r1\n  status: idle\n  phase:  staging\n  components (7):\n    A  B  C  D  E  F\n    G\n"
       "  → staged and waiting for you: `design-system import publish r1`\n",
       R"({"components":[{"category":null,"name":"A"},{"category":"forms","name":"B"},{"category":null,"name":"C"},)"
       R"({"category":null,"name":"D"},{"category":null,"name":"E"},{"category":null,"name":"F"},)"
       R"({"category":null,"name":"G"}],"currentPhase":"staging","runId":"r1","sourceKind":"folder","staged":true,)"
       R"("status":"idle","updatedAt":5.0,"workspaceId":"w"})"},
      // Nothing included: no component lines, an empty array in JSON.
      {R"({"_id":"r2","status":"idle","workspaceId":"w","repoSource":{"kind":"github","repo":"a/b"},
          "proposedComponents":[{"name":"X","included":false}],"lastError":"no build","classifiedHint":"try vite",
          "finalDesignSystemId":null})",
       "Run r2\n  status: idle\n  error:  no build\n  hint:   try vite\n"
       "  → the agent stopped without a workable config\n",
       R"({"classifiedHint":"try vite","components":[],"lastError":"no build","runId":"r2","sourceKind":"github",)"
       R"("staged":false,"status":"idle","updatedAt":0.0,"workspaceId":"w"})"},
      // No proposed components: no member at all.
      {R"({"_id":"r3","status":"done","workspaceId":"w","repoSource":{"kind":"git"},"finalDesignSystemId":"ds9"})",
       "Run r3\n  status: done\n  design system: ds9\n",
       R"({"designSystemId":"ds9","runId":"r3","sourceKind":"git","staged":false,"status":"done","updatedAt":0.0,)"
       R"("workspaceId":"w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DesignSystemImportRun run = run_from(c.record);
    EXPECT_EQ(ds_import_status_text(run), c.text);
    // Compares the serialized text, so member order and number form count too: updatedAt 5 must
    // come out as 5.0.
    EXPECT_EQ(ds_import_status_json(run).dump(), c.json);
  }
}

// Null is not the same as missing: the record r3 above has no list at all and is read without
// error, while an explicit null throws.
TEST(DsImportPrinter, NullComponentListIsARecordError) {
  EXPECT_THROW(run_from(R"({"_id":"r","status":"idle","workspaceId":"w","repoSource":{"kind":"folder"},
                            "proposedComponents":null})"),
               Error);
}

// Runs one wait over scripted records. Fill reads before calling run, because fetch takes the
// front of the queue without checking for an empty one.
struct DsWait {
  FixedClock clock;
  std::deque<DesignSystemImportRun> reads;
  std::string out, err;

  // Returns what the command's exit code would be: the code carried by an ExitRequest, or 0 when
  // the wait returns normally.
  int run(bool idle_ends, bool json, std::optional<std::uint64_t> timeout = std::nullopt) {
    auto fetch = [this]() -> asio::awaitable<std::optional<DesignSystemImportRun>> {
      DesignSystemImportRun next = reads.front();
      // The last record stays in the queue and is repeated, so a script of one idle record can
      // feed a wait until it times out.
      if (reads.size() > 1)
        reads.pop_front();
      co_return next;
    };
    RunOutput output{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
    // A pause moves the fixed clock instead of sleeping, so a timeout of 5 seconds is reached
    // without real waiting.
    RunWaitTimings timings{&clock, {}, [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
                             clock.advance(d);
                             co_return;
                           }};
    runtime::Runtime rt{1};
    try {
      rt.block_on(ds_import_wait(fetch, {"r1", timeout, json}, idle_ends, output, timings));
    } catch (const ExitRequest& exit) {
      return exit.code();
    }
    return 0;
  }
};

// Builds the smallest record the tests need. It has no generated manifest, so an idle step ends as
// "stopped without a workable config", not as staged.
DesignSystemImportRun step(std::string status, std::optional<std::string> phase = std::nullopt) {
  Json record = {{"_id", "r1"}, {"status", status}, {"workspaceId", "w"}, {"repoSource", {{"kind", "github"}}}};
  if (phase)
    record["currentPhase"] = *phase;
  return convex_client::read_design_system_import_run(record);
}

TEST(DsImportWait, PhasesOnceThenIdleEndsOnlyWhenAsked) {
  DsWait status_wait;
  // The repeated "cloning" must print only once. The idle record has no phase, so its status is
  // shown as the progress line instead.
  status_wait.reads = {step("running", "cloning"), step("running", "cloning"), step("running", "building"),
                       step("idle")};
  EXPECT_EQ(status_wait.run(true, false), 0);
  // In human form the final report goes to err, after the progress lines.
  EXPECT_EQ(status_wait.err,
            "→ cloning\n→ building\n→ idle\nRun r1\n  status: idle\n  → the agent stopped without a workable "
            "config\n");

  // After a publish "idle" is only on the way to "done".
  DsWait publish_wait;
  // The same idle status that ended the first wait is passed over here, twice, because idle_ends
  // is false; only "done" ends it. In JSON form no progress is written, so err stays empty and out
  // holds just the final record.
  publish_wait.reads = {step("idle"), step("idle"), step("publishing"), step("done")};
  EXPECT_EQ(publish_wait.run(false, true), 0);
  EXPECT_EQ(publish_wait.err, "");
  EXPECT_EQ(publish_wait.out,
            R"({"runId":"r1","sourceKind":"github","staged":false,"status":"done","updatedAt":0.0,"workspaceId":"w"})"
            "\n");

  // Idle neither ends this wait nor prints again, so the clock runs to the 5 second limit and the
  // exit code is 124.
  DsWait overdue;
  overdue.reads = {step("idle")};
  EXPECT_EQ(overdue.run(false, false, 5), 124);
  EXPECT_EQ(overdue.err, "→ idle\n→ timed out after 5s\n");

  // A failed run still prints its JSON record on out; the failure shows in the exit code, 1.
  DsWait failed;
  failed.reads = {step("failed")};
  EXPECT_EQ(failed.run(true, true), 1);
  EXPECT_EQ(failed.out.find(R"("status":"failed")") != std::string::npos, true);
}

}  // namespace
}  // namespace vellumtide::cli
