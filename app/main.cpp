/*
 * Passes the command line to run_dravel and returns its result.
 */
#include <span>

#include "app/driver.hpp"

int main(int argc, char** argv) {
  return dravel::run_dravel(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
