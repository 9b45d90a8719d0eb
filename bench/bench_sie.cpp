// Parsing speed of a large PC8 voucher file: the full-size file of 400,000 rows (about 20 MB)
// and one ten times smaller, so that the cost per byte can be compared between the two.
#include "sie.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace {

// A head line, then `rows` indented #TRANS lines with object lists, PC8 letters and CRLF.
std::string generate_file(std::int64_t rows) {
  std::string file =
      "#FLAGGA 0\r\n#PROGRAM \"Kassaexport\" \"1.3\"\r\n#FORMAT PC8\r\n#SIETYP 4\r\n"
      "#FNAMN \"Kaf\x82 \x8F" "ker\x94 AB\"\r\n"
      "#VER Z 42 20250314 \"Z-rapport 42 kassa 1\"\r\n{\r\n";
  file.reserve(static_cast<std::size_t>(rows) * 56);
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t amount = (i * 7919) % 1000000;
    if (i % 2 == 0) {
      file += fmt::format("   #TRANS 3001 {{}} -{}.{:02} 20250314 \"F\x94rs\x84ljning kassa 1\"\r\n",
                          amount / 100, amount % 100);
    } else {
      file += fmt::format("   #TRANS 1910 {{1 \"{}\"}} {}.{:02} \"\" \"Kassa\"\r\n", i % 100,
                          amount / 100, amount % 100);
    }
  }
  file += "}\r\n";
  return file;
}

void BM_ParseVoucherFile(benchmark::State& state) {
  const std::string file = generate_file(state.range(0));
  for (auto _ : state) {
    auto voucher = kalvero::sie::parse(file);
    if (!voucher || voucher->rows.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the generated file did not parse");
      break;
    }
    benchmark::DoNotOptimize(voucher);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_ParseVoucherFile)->Arg(40'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

void BM_FromPc8(benchmark::State& state) {
  const std::string file = generate_file(state.range(0));
  for (auto _ : state) {
    auto text = kalvero::sie::from_pc8(file);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_FromPc8)->Arg(40'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
