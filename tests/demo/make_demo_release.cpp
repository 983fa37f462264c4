// Writes the demo's release set for the local update service:
//   make_demo_release --out DIR [--current 1.0.0|1.0.1]
// Lists the packages it wrote on standard output.

#include <fmt/format.h>

#include <string>

#include <CLI/CLI.hpp>

#include "tests/demo/demo_release.hpp"

int main(int argc, char** argv) {
  CLI::App app("Writes the demo release set (host 1.0.0 and 1.0.1 with the spellcheck module).");
  std::string out;
  std::string current(tests::demo::kFirstRelease);
  app.add_option("--out", out, "release directory to write")->required();
  app.add_option("--current", current, "the release manifest.json describes")
      ->check(CLI::IsMember(
          {std::string(tests::demo::kFirstRelease), std::string(tests::demo::kSecondRelease)}));
  CLI11_PARSE(app, argc, argv);

  auto written = tests::demo::write_demo_release(out, current);
  if (!written) {
    fmt::print(stderr, "make_demo_release: {}\n", written.error());
    return 1;
  }
  for (const auto& package : *written) {
    fmt::print("  {:<28} {:>9} bytes  {}\n", package.name, package.size, package.what);
  }
  fmt::print("  manifest.json describes {}\n", current);
  return 0;
}
