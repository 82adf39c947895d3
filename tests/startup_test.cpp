// Start-up's pure rules: window position, program folder, library location.
#include "app/startup.h"
#include "app/window.h"

#include <gtest/gtest.h>

namespace {

TEST(Geometry, CentredWithFractionsCutTowardZero) {
  struct Case {
    int screen_width, screen_height;
    const char *text;
  } cases[] = {
      {1920, 1080, "500x250+710+415"}, {1366, 768, "500x250+433+259"},
      {1365, 767, "500x250+432+258"},  {400, 300, "500x250+-50+25"},
      {499, 300, "500x250+0+25"},      {500, 249, "500x250+0+0"},
      {300, 100, "500x250+-100+-75"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(app::geometry_text(c.screen_width, c.screen_height, 500, 250),
              c.text)
        << c.screen_width << "x" << c.screen_height;
}

// A separator in first place leaves an empty folder, and a path without any comes back whole.
TEST(ProgramFolder, CutAtTheLastSeparator) {
  struct Case {
    const char *path, *folder;
  } cases[] = {
      {"/opt/dedupe/bin/dedupe", "/opt/dedupe/bin"},
      {"/dedupe", ""},
      {"dedupe", "dedupe"},
      {"/a b/中文/de dupe", "/a b/中文"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(app::cut_at_last_separator(c.path, '/'), c.folder) << c.path;
  EXPECT_EQ(
      app::cut_at_last_separator("C:\\PROGRA~1\\DEDUPE\\dedupe.exe", '\\'),
      "C:\\PROGRA~1\\DEDUPE");
}

// The Tk location follows the Tcl one: both are replaced or neither is. A single space counts as
// given.
TEST(LibraryLocation, OnlyAnUnsetOrEmptyTclLibraryIsReplaced) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt tcl_library;
    Opt new_tcl, new_tk;
  } cases[] = {
      {std::nullopt, "/opt/d/tcl", "/opt/d/tk"},
      {"", "/opt/d/tcl", "/opt/d/tk"},
      {" ", std::nullopt, std::nullopt},
      {"/usr/share/tcltk/tcl8.6", std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    app::LibraryLocation loc =
        app::library_location(c.tcl_library, "/opt/d", '/');
    EXPECT_EQ(loc.tcl_library, c.new_tcl) << c.tcl_library.value_or("(unset)");
    EXPECT_EQ(loc.tk_library, c.new_tk) << c.tcl_library.value_or("(unset)");
  }
  // The separator passed in also joins the subfolder.
  app::LibraryLocation win =
      app::library_location(std::nullopt, "C:\\PROGRA~1\\DEDUPE", '\\');
  EXPECT_EQ(win.tcl_library, "C:\\PROGRA~1\\DEDUPE\\tcl");
  EXPECT_EQ(win.tk_library, "C:\\PROGRA~1\\DEDUPE\\tk");
}

} // namespace
