#include "app/logging.h"

int main(int argc, char** argv) {
  LOG_WARNING("not yet");
  return 0;
}
