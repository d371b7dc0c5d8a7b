#include "launcher/run.h"

namespace tarn {

int launcherMain(int, char**) { return 0; }

}  // namespace tarn
