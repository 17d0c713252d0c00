// The register's own text conversion: UTF-8 in the model, Windows-1251 on the wire.
// Kept apart from the program's converter so that a fault there cannot hide behind this one.
#pragma once

#include <string>
#include <string_view>

namespace kelmo::sim {

// UTF-8 to Windows-1251; characters the code page lacks (and broken UTF-8) become '?'.
std::string toCp1251(std::string_view utf8);
// Windows-1251 to UTF-8; every byte has a character.
std::string fromCp1251(std::string_view bytes);
// The first `chars` characters of a UTF-8 text (one Windows-1251 byte each).
std::string cutUtf8(std::string_view utf8, size_t chars);

} // namespace kelmo::sim
