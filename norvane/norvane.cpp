// norvane: converts the scan files 0.bin, 1.bin, ... of the current directory
// (or of the folders named on its command line)
// into TIFF images 0.tif, 1.tif, ...
#include "command_line.hpp"
#include "tiff_writer.hpp"

int main(int argc, char** argv) { return converter_main(norvane_format, argc, argv); }
