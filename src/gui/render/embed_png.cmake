# cmake -DINPUT=<png> -DOUTPUT=<cpp> -P embed_png.cmake: writes a C++ source
# defining animation_strip_png() over the file's bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 16 bytes keeps the generated file readable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.
#include \"src/gui/render/animation_strip.hpp\"

namespace updater_bootstrap::gui::render {
namespace {
constexpr std::uint8_t kBytes[${byte_count}] = {
    ${bytes}
};
}  // namespace

std::span<const std::uint8_t> animation_strip_png() { return kBytes; }

}  // namespace updater_bootstrap::gui::render
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
