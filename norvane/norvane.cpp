// norvane: converts the scan files 0.bin, 1.bin, ... of the current directory
// into TIFF images 0.tif, 1.tif, ...
#include "tiff_writer.hpp"

int main() { return run_menu(norvane_format); }
