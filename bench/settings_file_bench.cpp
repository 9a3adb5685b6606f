// Reading settings files: many keys (the work must grow with the file, not its square) and
// aliases repeating a large scalar (refused once the expansion passes its byte budget).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "conf/yaml_file.h"
#include "error/errors.h"

namespace {

std::string many_keys(std::int64_t keys) {
  std::string text;
  for (std::int64_t i = 0; i < keys; ++i) text += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return text + "tcp_port: 4445\n";
}

void BM_ParseManyKeys(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vorn::conf::parse_yaml(text, "bench.yml"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseManyKeys)->ArgName("keys")->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The settings of a Config attached to such a file (the client and the daemon both do this).
void BM_AttachManyKeys(benchmark::State& state) {
  const std::string path = "/tmp/vorn_settings_bench_" + std::to_string(::getpid()) + ".yml";
  vorn::conf::write_file_atomically(path, many_keys(state.range(0)));
  for (auto _ : state) {
    vorn::conf::Config config(nlohmann::json::object(), "bench", vorn::conf::PlatformInputs{});
    config.set_persisted(path);
    benchmark::DoNotOptimize(config.tcp_port());
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AttachManyKeys)->ArgName("keys")->Arg(100000)->Unit(benchmark::kMillisecond);

// A 4 MiB scalar named once and repeated by aliases: refused when the budget runs out, after
// copying at most the budget.
void BM_RefuseAliasedLargeScalar(benchmark::State& state) {
  std::string text = "a: &a " + std::string(4 << 20, 'x') + "\nb:\n";
  for (int i = 0; i < 400; ++i) text += "  - *a\n";
  for (auto _ : state) {
    try {
      vorn::conf::parse_yaml(text, "bench.yml");
      state.SkipWithError("accepted");
    } catch (const vorn::error::ConfigParseError&) {
    }
  }
}
BENCHMARK(BM_RefuseAliasedLargeScalar)->Unit(benchmark::kMillisecond);

}  // namespace
