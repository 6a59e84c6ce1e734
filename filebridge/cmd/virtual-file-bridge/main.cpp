#include "filebridge/cmd/virtual-file-bridge/program.h"

int main(int argc, char** argv) { return virtualfilebridge::Main(argc, argv); }
