#include "app/merge.h"
#include "env/startup.h"

int main(int argc, char** argv) {
  lexiweave::StartPlatform(argc, argv);
  if (!lexiweave::init()) return 1;
  return lexiweave::main(lexiweave::RealDisk());
}
