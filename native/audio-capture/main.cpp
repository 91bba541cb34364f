#include "core/status_log.h"

int main() {
  mivex::log("status", "ready");
  return 0;
}
