// telmora with the plain row step it replaced: one fprintf per value. Built
// only for the benchmark, as the baseline of the text writer's speed.
#include <cstdio>

#include "text_writer.hpp"

namespace {

bool write_row_printf(std::FILE* out, const pixel_row& pixels) {
    std::fputc('\n', out);
    for (std::size_t x = 1; x < pixels.size(); ++x) {
        std::fprintf(out, "%d\t", pixels[x]);
    }
    return std::ferror(out) == 0;
}

}  // namespace

int main() {
    output_format format = telmora_format;
    format.row = write_row_printf;
    return run_menu(format);
}
