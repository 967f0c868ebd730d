#include "menu.hpp"

#include <cctype>
#include <cstdio>

namespace {

// The menu of one program, as its runs report to it.
struct menu_state {
    const output_format& format;
    // On a terminal each message is shown as soon as it is said, and the
    // outputs are committed often enough for the lines to keep up; into a
    // pipe or a file they are buffered.
    bool flush_each_message = false;
};

void say(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
// Every number reported (N, a row index, z_elev, a row count as unsigned)
// fits a long long.
void say(long long number) { std::printf("%lld", number); }
void said(const menu_state& menu) {
    if (menu.flush_each_message) {
        std::fflush(stdout);
    }
}

void echo_scan_info(void* context) {
    const menu_state& menu = *static_cast<const menu_state*>(context);
    say(menu.format.scan_info_echo);
    said(menu);
}

void start_message(const menu_state& menu, int n) {
    say(menu.format.start_message);
    say(n);
    said(menu);
}

// "Writing ... N" is shown once N's output is on disk under its name, or
// before the message that tells why it is not.
void converted(void* context, unsigned, int n, std::uint32_t) {
    start_message(*static_cast<const menu_state*>(context), n);
}
void never_skipped(void*, int) {}
// A menu run is one folder, which commits its outputs as it ends.
void no_earlier_folder(void*, unsigned, const run_outcome&) {}
void batch_done(void*) {}

// The menu works in the current folder: its names are the bare file names.
void say_name(const char* name_format, int n) {
    name_text name;
    numbered_name(name, name_format, n);
    say(name.data());
}

void report(const menu_state& menu, const run_outcome& outcome) {
    const output_format& format = menu.format;
    if (outcome.started) {
        start_message(menu, outcome.n);
    }
    switch (outcome.end) {
        case run_end::scan_file_not_opened:  // the normal end of a run
            say("\nCould not open ");
            say_name(scan_name_format, outcome.n);
            break;
        case run_end::scan_info_not_opened:
            say("\nCould not open scaninfo.dat");
            break;
        case run_end::scan_info_short:
            // The messages name the record "scaninfo.bin"; kept as users know them.
            say("\nError reading scaninfo.bin");
            break;
        case run_end::scan_info_not_closed:
            say("\nScaninfo.bin file close error");
            break;
        case run_end::output_not_opened:
        case run_end::output_is_input:
        case run_end::run_file:  // a menu run has no files of its own
            say("\nCould not open ");
            say_name(format.name_format, outcome.n);
            break;
        case run_end::row_count_too_large:
            say(format.too_large_message);
            say(outcome.value);
            break;
        case run_end::scan_file_short:
            say("\nError reading ");
            say_name(scan_name_format, outcome.n);
            say("\nrow = ");
            say(outcome.row);
            break;
        case run_end::z_elev_out_of_bounds:
            // No space before "row": kept as users know the message.
            say("\nError: z_elev out of bounds ");
            say(outcome.value);
            say("row ");
            say(outcome.row);
            break;
        case run_end::write_failed:
            say("\nError writing to ");
            say_name(format.name_format, outcome.n);
            if (outcome.at_row) {
                say("\nrow = ");
                say(outcome.row);
            }
            break;
        case run_end::scan_file_waiting:  // never here: the menu does not watch
        case run_end::interrupted:        // never here: a signal ends the menu at once
            break;
    }
    said(menu);
}

void convert_here(menu_state& menu) {
    const run_folders here{.keep_partial_outputs = true};
    const run_events events{&menu,         echo_scan_info,    converted,
                            never_skipped, no_earlier_folder, batch_done};
    run_batch batch = make_run_batch(menu.flush_each_message);
    report(menu, convert_folder(menu.format, here, events, batch));
}

}  // namespace

void convert(const output_format& format) {
    menu_state menu{.format = format, .flush_each_message = is_terminal(stdout)};
    convert_here(menu);
}

int run_menu(const output_format& format) {
    guard_outputs();
    menu_state menu{.format = format, .flush_each_message = is_terminal(stdout)};
    for (;;) {
        say("\n\n\nValdrex 1.0");
        say(format.menu_line);
        say("\n9 - Exit.");
        say("\n\nEnter Selection: ");
        std::fflush(stdout);  // the whole menu is on screen before we wait
        int choice = std::getchar();
        while (choice != EOF && std::isspace(choice) != 0) {
            choice = std::getchar();
        }
        if (choice == EOF || choice == '9') {
            // The end of standard input ends the program as "9" does.
            std::fflush(stdout);
            return 0;
        }
        if (choice == '1') {
            convert_here(menu);
        }
    }
}
