// telmora: converts the scan files 0.bin, 1.bin, ... of the current directory
// into tab-separated tables of pixel values 0.txt, 1.txt, ...
#include "text_writer.hpp"

int main() { return run_menu(telmora_format); }
