#include "core/ycrdt/structs/text_run.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumtide::ycrdt {
namespace {

// `steps` random appends, cuts, copies and moves on `runs`, each mirrored
// by a std::u16string; with `erase`, runs are also destroyed.
void edit_randomly(std::vector<TextRun>& runs, std::vector<std::u16string>& mirrors, std::mt19937& rng, int steps,
                   bool erase) {
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::u16string alphabet = u"abcdefghij\u0430\u0431\u0432";
  for (int step = 0; step < steps && !runs.empty(); ++step) {
    const std::size_t i = below(runs.size());
    const std::size_t j = below(runs.size());
    switch (below(erase ? 6 : 5)) {
      case 0:
      case 1: {
        std::u16string more;
        for (std::size_t k = below(runs[i].size() < 40 ? 12 : 3); k > 0; --k)
          more.push_back(alphabet[below(alphabet.size())]);
        ASSERT_TRUE(runs[i].append(more));
        mirrors[i] += more;
        break;
      }
      case 2: {
        const std::size_t n = below(runs[i].size() + 1);
        runs[i].truncate(n);
        mirrors[i].resize(n);
        break;
      }
      case 3:
        runs[i] = runs[j];
        mirrors[i] = mirrors[j];
        break;
      case 4:
        if (i != j) {
          runs[i] = std::move(runs[j]);
          mirrors[i] = std::move(mirrors[j]);
          runs[j] = TextRun(mirrors[i].substr(0, below(mirrors[i].size() + 1)));
          mirrors[j] = std::u16string(runs[j].view());
        }
        break;
      default:
        runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
        mirrors.erase(mirrors.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
    }
    ASSERT_EQ(runs[i].view(), mirrors[i]) << "step " << step;
    ASSERT_EQ(runs[j].view(), mirrors[j]) << "step " << step;
    ASSERT_GE(runs[i].capacity(), runs[i].size());
  }
}

// Random appends, cuts, copies and moves on a few runs: the runs cross
// between inline and heap text both ways.
TEST(YcrdtTextRun, FollowsAStringThroughAppendsCutsCopiesAndMoves) {
  std::mt19937 rng(7);
  std::vector<TextRun> runs(4);
  std::vector<std::u16string> mirrors(4);
  edit_randomly(runs, mirrors, rng, 20000, false);
}

TEST(YcrdtTextRun, ACutGivesBackTheRoomOfTheWholeButKeepsAFewUnitsInside) {
  struct Case {
    std::size_t length, cut;
    bool keeps_room;
  } cases[] = {
      {100, 90, true},  // little idles: no copy
      {100, 50, false},
      {100, 6, false},  // back inside the run
      {6, 2, true},     // inside already
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " cut at " << c.cut);
    const std::u16string text(c.length, u'x');
    TextRun run(text);
    const std::size_t room = run.capacity();
    run.truncate(c.cut);
    EXPECT_EQ(run.view(), text.substr(0, c.cut));
    EXPECT_EQ(run.capacity() == room, c.keeps_room) << run.capacity();
  }
}

// Runs cut from slabs, short and past what a slab takes, then grown, cut,
// copied, moved and destroyed in random order, some after their slab: each
// follows its string, and (under the sanitizers) every chunk goes back with
// its last run, once.
TEST(YcrdtTextRun, RunsCutFromASlabFollowAStringAndGiveTheirChunksBack) {
  std::mt19937 rng(11);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<TextRun> runs;
  std::vector<std::u16string> mirrors;
  for (int slabs = 0; slabs < 3; ++slabs) {
    TextSlab slab;
    for (int k = 0; k < 200; ++k) {
      const std::size_t room = 7 + below(k % 50 == 0 ? 3000 : 120);
      const std::size_t kept = room - below(room / 3 + 1);  // as UTF-8 decoding to fewer units
      std::u16string text(kept, u'a');
      for (auto& c : text)
        c = static_cast<char16_t>(u'a' + below(26));
      TextRun run;
      char16_t* out = run.allocate(room, slab, room + below(5000));
      std::copy(text.begin(), text.end(), out);
      run.truncate(kept, slab);
      runs.push_back(std::move(run));
      mirrors.push_back(std::move(text));
    }
  }
  edit_randomly(runs, mirrors, rng, 4000, true);
  for (std::size_t i = 0; i < runs.size(); ++i)
    ASSERT_EQ(runs[i].view(), mirrors[i]) << "run " << i;
}

}  // namespace
}  // namespace vellumtide::ycrdt
