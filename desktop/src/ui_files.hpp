// The status window's page files (desktop/ui/), stored gzip-compressed in the program and given
// back whole by the path the window asks for ("/index.html"). The table is made by the build and
// never changes; any thread may read it. Nothing here touches the disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

// One stored file: its path below the page's root and its gzip stream.
struct PackedUiFile {
  std::string_view path;
  std::span<const unsigned char> gzip;
};

// One file given back: its content type (with its character set) and its bytes.
struct UiFile {
  std::string_view type;
  std::string body;
};

// Every stored file, in the order the build lists them. Defined in the source the build makes.
std::span<const PackedUiFile> packed_ui_files();

// The file at `path`, unpacked; none for a path that holds no file. Any thread; allocates the
// body. A stored stream that does not unpack (a broken build) also gives none.
std::optional<UiFile> ui_file(std::string_view path);

}  // namespace desktop
