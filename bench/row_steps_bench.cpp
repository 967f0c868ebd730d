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

void tiff_row(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "wb");
    const pixel_row pixels = sample_pixels();
    for (auto _ : state) {
        benchmark::DoNotOptimize(norvane_format.row(out, pixels));
    }
    std::fclose(out);
}
BENCHMARK(tiff_row);

void text_row(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "w");
    const pixel_row pixels = sample_pixels();
    for (auto _ : state) {
        benchmark::DoNotOptimize(telmora_format.row(out, pixels));
    }
    std::fclose(out);
}
BENCHMARK(text_row);

void text_row_printf(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "w");
    const pixel_row pixels = sample_pixels();
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_row_printf(out, pixels));
    }
    std::fclose(out);
}
BENCHMARK(text_row_printf);

}  // namespace

BENCHMARK_MAIN();
