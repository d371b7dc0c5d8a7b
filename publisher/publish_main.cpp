#include <string>
#include <vector>

#include "publisher/publish.h"

int main(int argc, char** argv) {
  return tarn::publishMain(std::vector<std::string>(argv + 1, argv + argc));
}
