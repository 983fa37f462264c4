#pragma once

// The text engine: Pango over FreeType and Fontconfig, created once with the
// language of the environment and every font Fontconfig finds.

#include <fontconfig/fontconfig.h>
#include <pango/pango.h>

#include <memory>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace updater_bootstrap::gui::render {

class TextEngine {
 public:
  TextEngine(TextEngine&& other) noexcept;
  TextEngine& operator=(TextEngine&& other) noexcept;
  ~TextEngine();

  // Layouts are created from this context.
  PangoContext* context() const;
  // The language tag given to Pango, empty when the environment names none.
  const std::string& language() const;

 private:
  struct Impl;
  explicit TextEngine(std::unique_ptr<Impl> impl);
  friend support::Result<TextEngine, std::string> create_text_engine(FcConfig* config);

  std::unique_ptr<Impl> impl_;
};

// The locale's language as Pango takes it: the first of LC_ALL, LC_MESSAGES
// and LANG that is set and non-empty, cut before any '.' or '@'
// ("de_DE.UTF-8" gives "de_DE"); nullopt when none is set or what is left is
// empty. The arguments are the variables' values (null when unset).
std::optional<std::string> language_from_locale_variables(const char* lc_all,
                                                          const char* lc_messages,
                                                          const char* lang);

// The engine over the fonts of a Fontconfig configuration (null: the
// system's). "No usable system fonts found" when it lists no font face.
// The process locale is never changed.
support::Result<TextEngine, std::string> create_text_engine(FcConfig* config = nullptr);

}  // namespace updater_bootstrap::gui::render
