// Holds the state database in a process of its own: opens it exclusively,
// stores "holder" = "true", prints "ready " and the install id, and keeps the
// database until its standard input closes.

#include <unistd.h>

#include <cstdio>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/tests/db_test_support.hpp"

int main(int argc, char** argv) {
  using namespace updater_client;
  if (argc != 2) {
    std::fputs("usage: updater_client_db_lock_holder DATABASE\n", stderr);
    return 2;
  }
  auto database = testing::run_to_end(open_database(argv[1], "lock_holder", true));
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().debug().c_str());
    return 1;
  }
  auto id = get_install_id(database->lock());
  if (!id || !*id || !put_value(database->lock(), "holder", "true")) return 1;
  std::printf("ready %s\n", (*id)->c_str());
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
