// main() of every world test program: enter a private world first, then run the tests.

#include <gtest/gtest.h>

#include "world_client.h"

int main(int argc, char** argv) {
  oskel::world::enterWorld(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
