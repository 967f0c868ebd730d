// The per-row steps in isolation: decoding a record, writing a TIFF row and
// writing a text row (into /dev/null, so only the formatting and stdio count).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "printf_row.hpp"
#include "text_writer.hpp"
#include "tiff_writer.hpp"

namespace {

scan_row sample_record(unsigned z_elev) {
    scan_row row{};
    row[0] = big_endian_word(static_cast<std::uint16_t>(z_elev));
    for (std::size_t k = 1; k < row.size(); ++k) {
        row[k] = static_cast<std::uint16_t>(k * 2654435761u >> 7);
    }
    return row;
}

pixel_row sample_pixels() {
    pixel_row pixels{};
    decode_scan_row(sample_record(65), pixels);
    return pixels;
}

void decode(benchmark::State& state) {
    const scan_row row = sample_record(65);
    pixel_row pixels{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_scan_row(row, pixels));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(decode);

// One row step writing the same row over and over into /dev/null.
void row_step(benchmark::State& state, bool (*step)(std::FILE*, const pixel_row&),
              const char* mode) {
    std::FILE* out = std::fopen("/dev/null", mode);
    const pixel_row pixels = sample_pixels();
    for (auto _ : state) {
        benchmark::DoNotOptimize(step(out, pixels));
    }
    std::fclose(out);
}
BENCHMARK_CAPTURE(row_step, tiff_row, norvane_format.row, "wb");
BENCHMARK_CAPTURE(row_step, text_row, telmora_format.row, "w");
BENCHMARK_CAPTURE(row_step, text_row_printf, write_row_printf, "w");

}  // namespace

BENCHMARK_MAIN();
