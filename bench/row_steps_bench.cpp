// The per-row steps in isolation: decoding a record, writing a TIFF row and
// writing a text row (into memory, so only the formatting counts).
#include <benchmark/benchmark.h>

#include <array>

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

// One row step writing the same row over and over into the output buffer,
// emptied before it fills: the formatting alone, as the driver runs it.
std::array<unsigned char, std::size_t{64} * 1024> buffer;

void row_step(benchmark::State& state, bool (*step)(output_sink&, const pixel_row&)) {
    output_sink out{.buffer = buffer, .used = 0, .error = 0};
    const pixel_row pixels = sample_pixels();
    for (auto _ : state) {
        if (out.used + 1000 > out.buffer.size()) {
            out.used = 0;
        }
        benchmark::DoNotOptimize(step(out, pixels));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(row_step, tiff_row, norvane_format.row);
BENCHMARK_CAPTURE(row_step, text_row, telmora_format.row);
BENCHMARK_CAPTURE(row_step, text_row_printf, write_row_printf);

// Decoding and then writing a row, as the driver does for every row.
void decode_and_row_step(benchmark::State& state, bool (*step)(output_sink&, const pixel_row&)) {
    output_sink out{.buffer = buffer, .used = 0, .error = 0};
    const scan_row row = sample_record(65);
    pixel_row pixels{};
    for (auto _ : state) {
        if (out.used + 1000 > out.buffer.size()) {
            out.used = 0;
        }
        decode_scan_row(row, pixels);
        benchmark::DoNotOptimize(step(out, pixels));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(decode_and_row_step, tiff_row, norvane_format.row);
BENCHMARK_CAPTURE(decode_and_row_step, text_row, telmora_format.row);

// The same over 4096 rows whose z_elev changes from row to row, as in the
// random batches of bench/run: too many for the branch predictor to learn
// where the samples start, as in a scan of a rough surface.
void decode_and_row_step_varied(benchmark::State& state,
                                bool (*step)(output_sink&, const pixel_row&)) {
    output_sink out{.buffer = buffer, .used = 0, .error = 0};
    static std::array<scan_row, 4096> rows{};
    std::uint32_t random = 1;
    for (scan_row& row : rows) {
        random = random * 1664525u + 1013904223u;
        row = sample_record((random >> 16) % (max_z_elev + 1));
    }
    pixel_row pixels{};
    std::size_t j = 0;
    for (auto _ : state) {
        if (out.used + 1000 > out.buffer.size()) {
            out.used = 0;
        }
        decode_scan_row(rows[j], pixels);
        j = j + 1 == rows.size() ? 0 : j + 1;
        benchmark::DoNotOptimize(step(out, pixels));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(decode_and_row_step_varied, tiff_row, norvane_format.row);
BENCHMARK_CAPTURE(decode_and_row_step_varied, text_row, telmora_format.row);

}  // namespace

BENCHMARK_MAIN();
