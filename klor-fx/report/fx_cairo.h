// cairo, loaded when the first picture is drawn, not when klor-fx starts.
//
// klor-fx and the Python face do not link libcairo: its dependency tree
// (fontconfig, freetype, pixman, png, X libraries, ...) costs every run
// about 5 ms in the dynamic loader, and most runs draw nothing. <cairo.h>
// still gives the types, constants and the functions' signatures, so the
// table below is checked by the compiler against the header; a plain
// cairo_*() call in klor-fx's code is a link error, which keeps it that way.
//
// Thread rule: loadCairo() may be called from any thread, at any time; the
// first call loads libcairo.so.2 (RTLD_NOW | RTLD_LOCAL) and looks up every
// function, once per process, while other callers wait. The table never
// changes after that and the library is never unloaded.
#pragma once

#include <cairo.h>

#include <string>

namespace klorfx {

// The soname loaded: the ABI the header describes.
constexpr const char* kCairoLibrary = "libcairo.so.2";

// Every cairo function the picture uses, as X(name) for cairo_<name>.
#define KLOR_FX_CAIRO_FUNCTIONS(X)                                                                   \
    X(clip) X(create) X(debug_reset_static_data) X(destroy) X(fill_preserve) X(image_surface_create) \
    X(line_to) X(move_to) X(paint) X(rectangle) X(restore) X(rotate) X(save) X(select_font_face)     \
    X(set_dash) X(set_font_size) X(set_line_join) X(set_line_width) X(set_source_rgb)                \
    X(set_source_rgba) X(show_text) X(status) X(status_to_string) X(stroke) X(surface_destroy)       \
    X(surface_write_to_png_stream) X(text_extents) X(translate)

// `move_to` is cairo_move_to, and so on: every member is set when the
// table is handed out.
struct CairoFunctions {
#define KLOR_FX_CAIRO_MEMBER(name) decltype(&::cairo_##name) name;
    KLOR_FX_CAIRO_FUNCTIONS(KLOR_FX_CAIRO_MEMBER)
#undef KLOR_FX_CAIRO_MEMBER
};

// The table, loading the library on the first call. nullptr when the
// library or any of its functions cannot be loaded; then *error (if given)
// holds one line naming libcairo.so.2 and dlerror()'s text, and every later
// call fails the same way without trying again.
const CairoFunctions* loadCairo(std::string* error);

// Frees the font caches cairo and fontconfig keep for the whole process,
// if a picture loaded them (fontconfig's FcFini is found through cairo's
// own dependencies). Loads nothing. Only for leak checking at exit.
void releaseCairoCaches();

}  // namespace klorfx
