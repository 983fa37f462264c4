#include "src/gui/render/text_engine.hpp"

#include <pango/pangofc-fontmap.h>
#include <pango/pangoft2.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace updater_bootstrap::gui::render {

struct TextEngine::Impl {
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  std::string language;

  ~Impl() {
    if (context != nullptr) g_object_unref(context);
    if (font_map != nullptr) g_object_unref(font_map);
  }
};

TextEngine::TextEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextEngine::TextEngine(TextEngine&& other) noexcept = default;
TextEngine& TextEngine::operator=(TextEngine&& other) noexcept = default;
TextEngine::~TextEngine() = default;

PangoContext* TextEngine::context() const { return impl_->context; }
const std::string& TextEngine::language() const { return impl_->language; }

std::optional<std::string> language_from_locale_variables(const char* lc_all,
                                                          const char* lc_messages,
                                                          const char* lang) {
  for (const char* value : {lc_all, lc_messages, lang}) {
    if (value == nullptr || *value == '\0') continue;
    std::string_view locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty()) return std::nullopt;
    return std::string(locale);
  }
  return std::nullopt;
}

namespace {

bool lists_font_faces(FcConfig* config) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, static_cast<char*>(nullptr));
  FcFontSet* fonts =
      (pattern != nullptr && objects != nullptr) ? FcFontList(config, pattern, objects) : nullptr;
  const bool any = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  if (objects != nullptr) FcObjectSetDestroy(objects);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  return any;
}

}  // namespace

support::Result<TextEngine, std::string> create_text_engine(FcConfig* config) {
  if (!lists_font_faces(config)) return support::fail(std::string("No usable system fonts found"));

  auto impl = std::make_unique<TextEngine::Impl>();
  impl->font_map = pango_ft2_font_map_new();
  if (config != nullptr) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl->font_map), config);
  impl->context = pango_font_map_create_context(impl->font_map);
  // Pango would otherwise take the language from the C library's locale,
  // which this program leaves at "C".
  if (auto language = language_from_locale_variables(
          std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"))) {
    impl->language = *language;
    pango_context_set_language(impl->context, pango_language_from_string(language->c_str()));
  }
  return TextEngine(std::move(impl));
}

}  // namespace updater_bootstrap::gui::render

#if defined(__SANITIZE_ADDRESS__)
#define UB_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UB_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(UB_ADDRESS_SANITIZER)
// Fontconfig 2.14 leaks a few bytes of its parsed configuration once per
// process (inside FcInitLoadConfigAndFonts); LeakSanitizer would turn every
// window run of a sanitized build into a failure. Its stacks end inside the
// library (no frame pointers), so the library is named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// The suppression is expected: its report would end up in the program's own
// standard error, which tests read line by line.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
