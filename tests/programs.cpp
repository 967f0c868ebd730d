/*
 * Builds one constant description per program on first call and hands out references to it, so
 * tests can loop over both programs with the same checks.
 */
#include "programs.hpp"

// Fuzz targets use the texts without running the built programs.
#ifndef NORVANE_PATH
#define NORVANE_PATH ""
#endif
#ifndef TELMORA_PATH
#define TELMORA_PATH ""
#endif

namespace test {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of program.
void PrintTo(const program* p, std::ostream* os) { *os << p->name; }

const program& norvane() {
    // Values follow the field order of program; swapping two strings still compiles.
    static const program p{"norvane",
                           NORVANE_PATH,
                           ".tif",
                           "\n1 - Convert scan file to TIFF.",
                           "\nWriting TIFF file ",
                           "\nImage length to large: ",
                           "36",
                           tiff_file};
    return p;
}

const program& telmora() {
    static const program p{"telmora",
                           TELMORA_PATH,
                           ".txt",
                           "\n1 - Convert scan file to text.",
                           "\nWriting Text file ",
                           "\nImage length too large: ",
                           "",
                           text_file};
    return p;
}

const std::vector<const program*>& both_programs() {
    // The pointers stay valid because they refer to function-local statics.
    static const std::vector<const program*> all{&norvane(), &telmora()};
    return all;
}

// menu_line brings its own leading line break but no trailing one.
std::string menu(const program& p) {
    return "\n\n\nValdrex 1.0" + p.menu_line + "\n9 - Exit.\n\nEnter Selection: ";
}

}  // namespace test
