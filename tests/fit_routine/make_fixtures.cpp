// Writes the measurement folders of tests/data/fit_routine from the known
// cells of fit_fixture.hpp. Run it again after changing a known cell:
//   build/tests/fit_routine/make_fit_routine_fixtures
#include <filesystem>
#include <iostream>

#include "fit_fixture.hpp"

int main() {
  namespace fs = std::filesystem;
  fit_test::load_all();
  const fs::path root = fit_test::kDataDir;

  fs::create_directories(root / "single");
  auto cell = fit_test::known_cell();
  fit_test::light_record(*cell, 1.0)->write_file((root / "single" / "light_1sun.json").string());
  fit_test::light_record(*cell, 0.5)->write_file((root / "single" / "light_half_sun.json").string());
  fit_test::dark_record(*cell)->write_file((root / "single" / "dark.json").string());

  fs::create_directories(root / "tandem");
  auto tandem = fit_test::known_tandem();
  // Red light reaches the bottom cell alone; white light both.
  fit_test::suns_voc_record(*tandem, {0.002, 0.02}, {0.0, 0.0}, "red")
      ->write_file((root / "tandem" / "suns_voc_red.json").string());
  fit_test::suns_voc_record(*tandem, {0.002, 0.02}, {0.0021, 0.021}, "white")
      ->write_file((root / "tandem" / "suns_voc_white.json").string());
  std::cout << "written to " << root << std::endl;
  return 0;
}
