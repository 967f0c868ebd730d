// telmora with the plain row step it replaced: one fprintf per value. Built
// only for the benchmark, as the baseline of the text writer's speed.
#include "printf_row.hpp"
#include "text_writer.hpp"

int main() {
    output_format format = telmora_format;
    format.row = write_row_printf;
    return run_menu(format);
}
