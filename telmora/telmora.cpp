// telmora: converts the scan files 0.bin, 1.bin, ... of the current directory
// (or of the folders named on its command line)
// into tab-separated tables of pixel values 0.txt, 1.txt, ...
#include "command_line.hpp"
#include "text_writer.hpp"

int main(int argc, char** argv) { return converter_main(telmora_format, argc, argv); }
