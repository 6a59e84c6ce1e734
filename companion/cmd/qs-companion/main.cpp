// qs-companion: the program's entry point (commands.h).
#include "companion/cmd/qs-companion/commands.h"

int main(int argc, char** argv) { return qscompanion::companionMain(argc, argv); }
