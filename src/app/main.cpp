// Entry point; command-line arguments are accepted and ignored.
#include "app/startup.h"

int main(int, char **argv) { return app::run(argv[0]); }
