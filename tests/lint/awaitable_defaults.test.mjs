import assert from "node:assert/strict";
import test from "node:test";

import { blankNonCode, findDefaults, trivialNames } from "./awaitable_defaults.mjs";

function findings(source) {
  const code = blankNonCode(source);
  const abstract = new Set();
  const trivial = trivialNames(code, abstract);
  return findDefaults(code, trivial, abstract).map((f) => `${f.line} ${f.name} ${f.type}`);
}

test("reports a defaulted parameter of a type with a destructor", () => {
  const source = `
struct Options { std::string program = "node"; };
boost::asio::awaitable<Outcome> validate(std::string yaml, bool skip,
                                         Options options = {});
class Runner {
  static asio::awaitable<std::optional<std::pair<int, int>>> run(Command c,
      RegistryHandle registry = nullptr, std::vector<std::string> args = {"a", "b"});
};
asio::awaitable<void> Loop::tick(const Limits& limits = Limits{}) { co_return; }
`;
  assert.deepEqual(findings(source), [
    "4 validate Options",
    "7 run RegistryHandle",
    "7 run std::vector<std::string>",
    "9 Loop::tick Limits",
  ]);
});

test("allows defaults that run no destructor", () => {
  const source = `
enum class Mode { A, B };
struct Timings { std::chrono::milliseconds poll{20}; };
static_assert(std::is_trivially_destructible_v<Timings>);
class Clock { virtual ~Clock(); };
static_assert(std::is_abstract_v<Clock>);
asio::awaitable<void> a(std::size_t count = 1, bool b = false, double d = 0.5, Mode m = Mode::A);
asio::awaitable<void> b(std::chrono::milliseconds wait = kWait, const char* name = nullptr,
                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
asio::awaitable<void> c(Timings timings = {}, const Clock& clock = system_clock(), std::string_view s = "");
asio::awaitable<void> d(std::string yaml, Options options);
using Body = std::function<asio::awaitable<void>(Options)>;
bool ok(int a = b < c, int d = e >= f);
`;
  assert.deepEqual(findings(source), []);
});

test("ignores text in comments and strings", () => {
  const source = `
// asio::awaitable<void> f(Options o = {});
const char* text = "asio::awaitable<void> g(Options o = {});";
/* asio::awaitable<void> h(Options o = {}); */
`;
  assert.deepEqual(findings(source), []);
});
