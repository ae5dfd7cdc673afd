// Opens the store named by its argument, writes "ready" to standard output, and keeps the store
// open until standard input ends. Exit status 1 when the store cannot be opened.
#include <cstdio>
#include <iostream>
#include <string>

#include "datastore/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = brinmoor::datastore::Store::Open(argv[1], {.lockWait = {}});
  if (!store.ok()) {
    std::cerr << store.status().text() << '\n';
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return (*store)->Close().ok() ? 0 : 1;
}
