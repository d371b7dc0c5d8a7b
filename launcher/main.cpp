#include "launcher/run.h"

int main(int argc, char** argv) { return tarn::launcherMain(argc, argv); }
