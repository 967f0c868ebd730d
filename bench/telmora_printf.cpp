// telmora with the plain row step it replaced: one snprintf per value. Built
// only for the benchmark, as the baseline of the text writer's speed.
#include "menu.hpp"
#include "printf_row.hpp"
#include "text_writer.hpp"

int main() {
    output_format format = telmora_format;
    format.row = write_row_printf;
    return run_menu(format);
}
